// libFuzzer target for the WebSocket frame decoder, in process. The first input byte picks the
// decoder's role and how the rest is cut into reads; the rest is the byte stream from the peer.
// Checked: the same stream decoded whole, in the chosen cuts and through the direct-read window
// reports the same events; nothing follows a close frame or a failure; every text message is
// UTF-8 (by a checker independent of the decoder's) and every message within the limit; the budget
// asked for stays within one and a half times the bytes received (plus the first room) and is free
// again after each message; a failure has a text the host may see; and every message, framed
// again by our encoder, decodes to itself.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "ws_decode.h"

using namespace sarvik::fuzz;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  std::uint8_t choice = data[0];
  ws::Role role = (choice & 1) != 0 ? ws::Role::Client : ws::Role::Server;
  std::string_view in(reinterpret_cast<const char*>(data) + 1, size - 1);
  std::vector<std::size_t> cuts = {1u + (choice >> 1) % 7u, 1, 3u + (choice >> 4), 0};

  DecoderSetup setup{role};
  Recorder whole = decode(setup, in, {}, false);
  for (bool windowed : {false, true}) {
    Recorder cut = decode(setup, in, cuts, windowed);
    if (cut.events != whole.events) fail("cutting the stream changed what it says", in);
  }
  if (in.size() <= 4096) {
    Recorder bytewise = decode(setup, in, {1}, true);
    if (bytewise.events != whole.events) fail("reading a byte at a time changed it", in);
  }

  for (const auto& [payload, text] : whole.messages) {
    if (payload.size() > ws::kFrameMax) continue;
    // Framed as the peer would send it, in one frame.
    std::string again = frame(text ? ws::kText : ws::kBinary, true, 0, payload, role);
    Recorder back = decode(setup, again, {}, false);
    if (back.messages.size() != 1 || back.messages[0].first != payload ||
        back.messages[0].second != text) {
      fail("a message framed again does not decode to itself", payload);
    }
  }
  return 0;
}
