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
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "context/wsfuncs/ws_codec.h"
#include "context/wsfuncs/ws_deflate.h"

namespace {

namespace ws = sarvik::wsfuncs;

[[noreturn]] void fail(const char* what, std::string_view detail = {}) {
  std::fprintf(stderr, "%s: \"%.*s\"\n", what,
               static_cast<int>(std::min<std::size_t>(detail.size(), 500)), detail.data());
  std::abort();
}

constexpr std::string_view kFailureStarts[] = {
    "WebSocket protocol error: ", "Space limit exceeded: ", "UTF-8 encoding error"};
constexpr std::uint64_t kLimits[] = {64, 4096, 100000, ws::kMessageMax};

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
    if (text && !ws::valid_utf8(s)) fail("a text message that is not UTF-8", s);
    if (charged != 0) fail("budget still held after a message");
    messages.emplace_back(s, text);
    event((text ? "text " : "binary ") + s);
  }
  void on_ping(std::span<const std::uint8_t> p) override {
    event("ping " + std::string(p.begin(), p.end()));
  }
  void on_pong(std::span<const std::uint8_t> p) override {
    event("pong " + std::string(p.begin(), p.end()));
  }
  void on_close(std::optional<std::uint16_t> code, std::string_view reason) override {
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

// Decodes `in` with reads of the sizes `cuts` cycles through (0: the whole rest), with what the
// window takes written straight into it when `windowed`.
Recorder decode(ws::Role role, bool reset, std::uint64_t limit, std::string_view in,
                const std::vector<std::size_t>& cuts, bool windowed) {
  ws::FrameDecoder d(role);
  d.enable_inflate(reset);
  d.set_message_max(limit);
  Recorder r;
  r.limit = limit;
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
    if (r.most_charged > limit) fail("budget asked for beyond the message limit");
  }
  return r;
}

void check_stream(std::uint8_t choice, std::string_view in) {
  ws::Role role = (choice & 1) != 0 ? ws::Role::Client : ws::Role::Server;
  bool reset = (choice & 2) != 0;
  std::uint64_t limit = kLimits[(choice >> 2) & 3];
  std::vector<std::size_t> cuts = {1u + (choice >> 4) % 5u, 7, 1, 0};
  Recorder whole = decode(role, reset, limit, in, {}, false);
  for (bool windowed : {false, true}) {
    Recorder cut = decode(role, reset, limit, in, cuts, windowed);
    if (cut.events != whole.events) fail("cutting the stream changed what it says", in);
  }
}

std::string frame(ws::Opcode op, bool fin, std::uint8_t rsv, std::string_view payload,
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
  Recorder r = decode(to, reset, ws::kMessageMax, stream, {}, false);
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
