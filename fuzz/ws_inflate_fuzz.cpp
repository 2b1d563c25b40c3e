// libFuzzer target for compressed WebSocket messages (permessage-deflate), in process. The first
// input byte picks the decoder's role, the message limit, whether the peer resets its context per
// message, and which of two checks runs on the rest:
//  - the rest is the byte stream from the peer, to a decoder that inflates: the same events
//    however the stream is cut or read into the window; every message within the limit and text
//    always UTF-8; the memory asked for never beyond the limit; a failure has a text the host may
//    see;
//  - the rest is split into messages at 0xFF bytes, compressed by our compressor (window and
//    context takeover from the first byte), framed in fragments: they decode to themselves, and
//    a raw zlib inflater with only the agreed window reads them too.
#include <zlib.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "context/wsfuncs/ws_deflate.h"
#include "ws_decode.h"

namespace {

using namespace sarvik::fuzz;

constexpr std::uint64_t kLimits[] = {64, 4096, 100000, ws::kMessageMax};

void check_stream(std::uint8_t choice, std::string_view in) {
  ws::Role role = (choice & 1) != 0 ? ws::Role::Client : ws::Role::Server;
  bool reset = (choice & 2) != 0;
  std::uint64_t limit = kLimits[(choice >> 2) & 3];
  std::vector<std::size_t> cuts = {1u + (choice >> 4) % 5u, 7, 1, 0};
  DecoderSetup setup{role, true, reset, limit};
  Recorder whole = decode(setup, in, {}, false);
  for (bool windowed : {false, true}) {
    Recorder cut = decode(setup, in, cuts, windowed);
    if (cut.events != whole.events) fail("cutting the stream changed what it says", in);
  }
}

void check_round_trip(std::uint8_t choice, std::string_view in) {
  ws::Role to = (choice & 1) != 0 ? ws::Role::Client : ws::Role::Server;
  bool reset = (choice & 2) != 0;
  auto window = static_cast<std::uint8_t>(9 + ((choice >> 2) & 7) % 7);
  std::size_t piece = 1 + ((choice >> 5) & 3) * 50;
  std::vector<std::string> messages;
  std::size_t start = 0;
  for (std::size_t i = 0; i <= in.size(); ++i) {
    if (i == in.size() || static_cast<std::uint8_t>(in[i]) == 0xFF) {
      messages.emplace_back(in.substr(start, i - start));
      start = i + 1;
    }
  }

  ws::Deflater deflater(window, reset);
  z_stream z{};
  if (inflateInit2(&z, -window) != Z_OK) return;
  std::string stream;
  std::vector<std::string> want;
  for (const std::string& m : messages) {
    sarvik::Bytes out;
    bool deflated = deflater.compress({bytes_of(m), m.size()}, out);
    std::string payload = deflated ? std::string(out.begin(), out.end()) : m;
    if (deflated) {
      // A raw inflater with only the agreed window reads what we sent.
      std::string with_tail = payload + std::string("\0\0\xff\xff", 4);
      std::string back(m.size() + 64, '\0');
      z.next_in = reinterpret_cast<Bytef*>(with_tail.data());
      z.avail_in = static_cast<uInt>(with_tail.size());
      z.next_out = reinterpret_cast<Bytef*>(back.data());
      z.avail_out = static_cast<uInt>(back.size());
      int r = inflate(&z, Z_SYNC_FLUSH);
      if (r != Z_OK && r != Z_BUF_ERROR) fail("zlib cannot read our compressed message", m);
      back.resize(back.size() - z.avail_out);
      if (back != m) fail("zlib reads our compressed message differently", m);
      if (reset) inflateReset(&z);
    }
    // In fragments of `piece` bytes, RSV1 on the first only.
    std::size_t at = 0;
    do {
      std::size_t len = std::min(piece, payload.size() - at);
      bool fin = at + len == payload.size();
      stream +=
          frame(at == 0 ? ws::kBinary : ws::kContinuation, fin, at == 0 && deflated ? ws::kRsv1 : 0,
                std::string_view(payload).substr(at, len), to);
      at += len;
    } while (at < payload.size());
    want.push_back("binary " + m);
  }
  inflateEnd(&z);
  Recorder r = decode({to, true, reset}, stream, {}, false);
  if (r.events != want) fail("our compressed messages do not decode to themselves", in);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  std::uint8_t choice = data[0];
  std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  if ((choice & 0x80) == 0) {
    check_stream(choice, rest);
  } else {
    check_round_trip(choice, rest);
  }
  return 0;
}
