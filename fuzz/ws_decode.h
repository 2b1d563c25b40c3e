#pragma once
// The WebSocket decoder as the fuzz targets drive it: a sink that records what the decoder
// reports and checks each report as it comes, a decode of a byte stream in reads of chosen sizes
// (written into the decoder's window or fed), and frames built by our encoder.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "context/wsfuncs/ws_codec.h"
#include "fuzz_check.h"

namespace sarvik::fuzz {

namespace ws = sarvik::wsfuncs;

// UTF-8 by the table of RFC 3629, section 4, one code point at a time: a checker independent of
// the decoder's own.
inline bool reference_utf8(std::string_view s) {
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

// The beginnings of the failure texts a host may see.
inline constexpr std::string_view kFailureStarts[] = {
    "WebSocket protocol error: ", "Space limit exceeded: ", "UTF-8 encoding error"};

// Records every report as an event line; fails on an event after the end, a message over the
// limit or held budget after it, a text message or close reason that is not UTF-8, a control
// frame over 125 bytes, a close code that is not allowed, or a failure text a host may not see.
struct Recorder : ws::FrameSink {
  std::vector<std::string> events;
  std::vector<std::pair<std::string, bool>> messages;
  std::uint64_t limit = ws::kMessageMax;
  bool ended = false;
  std::size_t charged = 0;
  std::size_t most_charged = 0;

  void event(std::string e) {
    if (ended) fail("an event after the end", e);
    events.push_back(std::move(e));
  }
  void on_message(sarvik::Bytes&& p, bool text) override {
    std::string s(p.begin(), p.end());
    if (s.size() > limit) fail("a message over the limit");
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

inline const std::uint8_t* bytes_of(std::string_view s) {
  return reinterpret_cast<const std::uint8_t*>(s.data());
}

// How the decoder is set up: its role, and for compressed messages whether the peer resets its
// context per message and the message limit.
struct DecoderSetup {
  ws::Role role;
  bool inflate = false;
  bool reset = false;
  std::uint64_t limit = ws::kMessageMax;
};

// Decodes `in` with reads of the sizes `cuts` cycles through (0: the whole rest); with
// `windowed`, what the decoder's window takes is written straight into it. After each read the
// budget asked for must be within bounds: for plain frames one and a half times the bytes
// received plus the first room, for inflated messages the message limit (what they inflate to
// is not bounded by what arrived).
inline Recorder decode(const DecoderSetup& setup, std::string_view in,
                       const std::vector<std::size_t>& cuts, bool windowed) {
  ws::FrameDecoder d(setup.role);
  if (setup.inflate) d.enable_inflate(setup.reset);
  d.set_message_max(setup.limit);
  Recorder r;
  r.limit = setup.limit;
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
    if (setup.inflate) {
      if (r.most_charged > setup.limit) fail("budget asked for beyond the message limit");
    } else if (r.most_charged > at + at / 2 + 64 * 1024) {
      fail("budget asked for beyond what arrived");
    }
  }
  return r;
}

// One frame as `to`'s peer sends it (masked when sent to a server).
inline std::string frame(ws::Opcode op, bool fin, std::uint8_t rsv, std::string_view payload,
                         ws::Role to) {
  std::uint8_t header[ws::kMaxFrameHeader];
  ws::MaskKey key = {0x9a, 0x01, 0xfe, 0x33};
  bool masked = to == ws::Role::Server;
  std::size_t h =
      ws::encode_frame_header(header, op, fin, payload.size(), masked ? &key : nullptr, rsv);
  std::string out(reinterpret_cast<const char*>(header), h);
  std::string body(payload);
  if (masked) ws::apply_mask(reinterpret_cast<std::uint8_t*>(body.data()), body.size(), key, 0);
  return out + body;
}

}  // namespace sarvik::fuzz
