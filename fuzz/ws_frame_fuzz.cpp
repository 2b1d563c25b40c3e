// libFuzzer target for the WebSocket frame decoder, in process. The first input byte picks the
// decoder's role and how the rest is cut into reads; the rest is the byte stream from the peer.
// Checked: the same stream decoded whole, in the chosen cuts and through the direct-read window
// reports the same events; nothing follows a close frame or a failure; every text message is
// UTF-8 (by a checker of this file's own) and every message within the limit; the budget asked
// for stays within one and a half times the bytes received (plus the first room) and is free
// again after each message; a failure has a text the host may see; and every message, framed
// again by our encoder, decodes to itself.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "context/wsfuncs/ws_codec.h"

namespace {

namespace ws = sarvik::wsfuncs;

[[noreturn]] void fail(const char* what, std::string_view detail = {}) {
  std::fprintf(stderr, "%s: \"%.*s\"\n", what,
               static_cast<int>(std::min<std::size_t>(detail.size(), 500)), detail.data());
  std::abort();
}

// UTF-8 by the table of RFC 3629, section 4, one code point at a time.
bool reference_utf8(std::string_view s) {
  auto in = [](unsigned char c, int lo, int hi) { return c >= lo && c <= hi; };
  std::size_t i = 0;
  while (i < s.size()) {
    auto c = [&](std::size_t k) { return static_cast<unsigned char>(s[i + k]); };
    std::size_t left = s.size() - i;
    if (c(0) <= 0x7F) {
      i += 1;
    } else if (in(c(0), 0xC2, 0xDF) && left >= 2 && in(c(1), 0x80, 0xBF)) {
      i += 2;
    } else if (left >= 3 &&
               ((c(0) == 0xE0 && in(c(1), 0xA0, 0xBF)) ||
                (in(c(0), 0xE1, 0xEC) && in(c(1), 0x80, 0xBF)) ||
                (c(0) == 0xED && in(c(1), 0x80, 0x9F)) ||
                (in(c(0), 0xEE, 0xEF) && in(c(1), 0x80, 0xBF))) &&
               in(c(2), 0x80, 0xBF)) {
      i += 3;
    } else if (left >= 4 &&
               ((c(0) == 0xF0 && in(c(1), 0x90, 0xBF)) ||
                (in(c(0), 0xF1, 0xF3) && in(c(1), 0x80, 0xBF)) ||
                (c(0) == 0xF4 && in(c(1), 0x80, 0x8F))) &&
               in(c(2), 0x80, 0xBF) && in(c(3), 0x80, 0xBF)) {
      i += 4;
    } else {
      return false;
    }
  }
  return true;
}

constexpr std::string_view kFailureStarts[] = {
    "WebSocket protocol error: ", "Space limit exceeded: ", "UTF-8 encoding error"};

struct Recorder : ws::FrameSink {
  std::vector<std::string> events;
  std::vector<std::pair<std::string, bool>> messages;
  bool ended = false;
  std::size_t charged = 0;
  std::size_t most_charged = 0;

  void event(std::string e) {
    if (ended) fail("an event after the end", e);
    events.push_back(std::move(e));
  }
  void on_message(sarvik::Bytes&& p, bool text) override {
    std::string s(p.begin(), p.end());
    if (s.size() > ws::kMessageMax) fail("a message over the limit");
    if (text && !reference_utf8(s)) fail("a text message that is not UTF-8", s);
    if (charged != 0) fail("budget still held after a message");
    messages.emplace_back(s, text);
    event((text ? "text " : "binary ") + s);
  }
  void on_ping(std::span<const std::uint8_t> p) override {
    if (p.size() > ws::kControlMax) fail("a control frame over 125 bytes");
    event("ping " + std::string(p.begin(), p.end()));
  }
  void on_pong(std::span<const std::uint8_t> p) override {
    if (p.size() > ws::kControlMax) fail("a control frame over 125 bytes");
    event("pong " + std::string(p.begin(), p.end()));
  }
  void on_close(std::optional<std::uint16_t> code, std::string_view reason) override {
    if (code && !ws::valid_close_code(*code)) fail("a close code that is not allowed");
    if (!reference_utf8(reason)) fail("a close reason that is not UTF-8", reason);
    event("close " + (code ? std::to_string(*code) : "-") + " " + std::string(reason));
    ended = true;
  }
  void on_failure(ws::WsFailure f) override {
    std::string text = ws::failure_text(f);
    bool known = false;
    for (auto start : kFailureStarts) known = known || text.starts_with(start);
    if (!known) fail("a failure text the host may not see", text);
    event("fail " + text);
    ended = true;
  }
  std::optional<ws::WsFailure> charge(std::size_t n) override {
    charged += n;
    most_charged = std::max(most_charged, charged);
    return std::nullopt;
  }
  void discharge() override { charged = 0; }
};

const std::uint8_t* bytes_of(std::string_view s) {
  return reinterpret_cast<const std::uint8_t*>(s.data());
}

// Decodes `in` with reads of the sizes `cuts` cycles through (0: the whole rest); with
// `windowed`, what the decoder's window takes is written straight into it.
Recorder decode(ws::Role role, std::string_view in, const std::vector<std::size_t>& cuts,
                bool windowed) {
  ws::FrameDecoder d(role);
  Recorder r;
  std::size_t at = 0, k = 0;
  while (at < in.size() && !d.stopped()) {
    std::size_t n = cuts.empty() || cuts[k % cuts.size()] == 0
                        ? in.size() - at
                        : std::min(cuts[k % cuts.size()], in.size() - at);
    ++k;
    std::size_t direct = 0;
    if (windowed) {
      auto w = d.window(r);
      direct = std::min(n, w.size());
      std::copy_n(in.data() + at, direct, w.data());
      if (direct > 0) d.commit(direct, r);
    }
    if (n > direct && !d.stopped()) d.feed(bytes_of(in) + at + direct, n - direct, r);
    at += n;
    if (r.most_charged > at + at / 2 + 64 * 1024) fail("budget asked for beyond what arrived");
  }
  return r;
}

// Frames a message as `role`'s peer would send it (masked when sent to a server), in one frame.
std::string frame_again(const std::string& payload, bool text, ws::Role to) {
  std::uint8_t header[ws::kMaxFrameHeader];
  ws::MaskKey key = {0x12, 0x34, 0x56, 0x78};
  bool masked = to == ws::Role::Server;
  std::size_t h = ws::encode_frame_header(header, text ? ws::kText : ws::kBinary, true,
                                          payload.size(), masked ? &key : nullptr);
  std::string out(reinterpret_cast<const char*>(header), h);
  std::string body = payload;
  if (masked) ws::apply_mask(reinterpret_cast<std::uint8_t*>(body.data()), body.size(), key, 0);
  return out + body;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  std::uint8_t choice = data[0];
  ws::Role role = (choice & 1) != 0 ? ws::Role::Client : ws::Role::Server;
  std::string_view in(reinterpret_cast<const char*>(data) + 1, size - 1);
  std::vector<std::size_t> cuts = {1u + (choice >> 1) % 7u, 1, 3u + (choice >> 4), 0};

  Recorder whole = decode(role, in, {}, false);
  for (bool windowed : {false, true}) {
    Recorder cut = decode(role, in, cuts, windowed);
    if (cut.events != whole.events) fail("cutting the stream changed what it says", in);
  }
  if (in.size() <= 4096) {
    Recorder bytewise = decode(role, in, {1}, true);
    if (bytewise.events != whole.events) fail("reading a byte at a time changed it", in);
  }

  for (const auto& [payload, text] : whole.messages) {
    if (payload.size() > ws::kFrameMax) continue;
    std::string again = frame_again(payload, text, role);
    Recorder back = decode(role, again, {}, false);
    if (back.messages.size() != 1 || back.messages[0].first != payload ||
        back.messages[0].second != text) {
      fail("a message framed again does not decode to itself", payload);
    }
  }
  return 0;
}
