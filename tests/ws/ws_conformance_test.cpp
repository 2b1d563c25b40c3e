// The WebSocket engine against hand-made frames, both ways: a raw client (masked frames) against
// the library's listener, and a raw server (unmasked frames) against the library's client. The
// cases are grouped as the public conformance suites group theirs: framing, pings and pongs,
// reserved bits, opcodes, fragmentation, UTF-8, limits, close, compression (permessage-deflate
// agreed, messages deflated by zlib here).
//
// For every case: what the host receives (messages, then Closed or Error with its text), and
// every frame the library sends back (pongs, then its own close frame, which never carries a
// code or a reason), after which it ends the connection without waiting for the peer.

#include <gtest/gtest.h>
#include <zlib.h>

#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "support/child.h"
#include "support/host.h"
#include "support/process.h"
#include "support/wire.h"

namespace {

using namespace sarvik::test;

// ---- frames, as the table writes them ----

Frame text(std::string p, bool fin = true) {
  return {.opcode = kText, .payload = std::move(p), .fin = fin};
}
Frame binary(std::string p, bool fin = true) {
  return {.opcode = kBinary, .payload = std::move(p), .fin = fin};
}
Frame cont(std::string p, bool fin = true) {
  return {.opcode = kContinuation, .payload = std::move(p), .fin = fin};
}
Frame ping(std::string p = "") { return {.opcode = kPing, .payload = std::move(p)}; }
Frame pong(std::string p = "") { return {.opcode = kPong, .payload = std::move(p)}; }
Frame close(std::optional<std::uint16_t> code = std::nullopt, std::string_view reason = "") {
  return {.opcode = kClose, .payload = code ? close_payload(*code, reason) : ""};
}
Frame op(std::uint8_t opcode, std::string p = "", bool fin = true) {
  return {.opcode = opcode, .payload = std::move(p), .fin = fin};
}
Frame rsv(Frame f, std::uint8_t bits) {
  f.rsv = bits;
  return f;
}
Frame form(Frame f, int length_form) {
  f.length_form = length_form;
  return f;
}
Frame announcing(Frame f, std::uint64_t length) {
  f.announced_length = length;
  return f;
}
Frame unmasked(Frame f) {
  f.masked = false;
  return f;
}
Frame masked(Frame f) {
  f.masked = true;
  return f;
}

std::string many(char c, std::size_t n) { return std::string(n, c); }

// Raw deflate of one message by zlib, sync-flushed, without the 00 00 FF FF it ends with.
std::string deflated(const std::string& s) {
  z_stream z{};
  if (deflateInit2(&z, 6, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK) return {};
  std::string out(deflateBound(&z, s.size()) + 64, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(s.data()));
  z.avail_in = static_cast<uInt>(s.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  deflate(&z, Z_SYNC_FLUSH);
  out.resize(out.size() - z.avail_out - 4);
  deflateEnd(&z);
  return out;
}
// RSV1: the frame starts a compressed message.
Frame rsv1(Frame f) { return rsv(std::move(f), 4); }

const std::string kProtocol = "WebSocket protocol error: ";
const std::string kSpace = "Space limit exceeded: ";

enum class Side { Both, ServerOnly, ClientOnly };

struct Case {
  std::string section;
  std::string what;
  std::vector<Frame> frames;  // what the peer sends
  std::vector<std::string> delivered = {};
  // The host's Error text; empty when the connection ends with Closed.
  std::string error = {};
  // What the library sends before its close frame.
  std::vector<Frame> replies = {};
  Side side = Side::Both;
  // The peer ends its TCP stream after its frames (instead of a close frame).
  bool peer_fin = false;
  // permessage-deflate is agreed in the handshake.
  bool compression = false;
};

std::vector<Case> cases() {
  std::vector<Case> out = {
      // ---- framing ----
      {"framing", "text, 7-bit length", {text("hello"), close()}, {"hello"}},
      {"framing",
       "binary with every byte value",
       {binary([] {
          std::string s;
          for (int i = 0; i < 256; ++i) s += static_cast<char>(i);
          return s;
        }()),
        close()},
       {[] {
         std::string s;
         for (int i = 0; i < 256; ++i) s += static_cast<char>(i);
         return s;
       }()}},
      {"framing", "empty text and empty binary", {text(""), binary(""), close()}, {"", ""}},
      {"framing",
       "125 and 126 bytes (7-bit and 16-bit lengths)",
       {binary(many('a', 125)), binary(many('b', 126)), close()},
       {many('a', 125), many('b', 126)}},
      {"framing",
       "65535 and 65536 bytes (16-bit and 64-bit lengths)",
       {binary(many('c', 65535)), binary(many('d', 65536)), close()},
       {many('c', 65535), many('d', 65536)}},
      {"framing",
       "5 bytes in a 16-bit length field",
       {form(text("12345"), 126), close()},
       {"12345"}},
      {"framing",
       "5 bytes in a 64-bit length field",
       {form(binary("12345"), 127), close()},
       {"12345"}},
      {"framing",
       "many messages in one write",
       {text("1"), text("2"), binary("3"), text("4"), binary("5"), close()},
       {"1", "2", "3", "4", "5"}},
      {"framing",
       "unmasked frame from a client",
       {unmasked(text("hi"))},
       {},
       kProtocol + "Received an unmasked frame from client",
       {},
       Side::ServerOnly},
      {"framing",
       "masked frame from a server",
       {masked(text("hi"))},
       {},
       kProtocol + "Received a masked frame from server",
       {},
       Side::ClientOnly},
      {"framing",
       "a zero mask key",
       {[] {
          Frame f = text("zero");
          f.mask = 0;
          return f;
        }(),
        close()},
       {"zero"},
       {},
       {},
       Side::ServerOnly},
      {"framing",
       "the stream ends between messages",
       {text("last")},
       {"last"},
       kProtocol + "Connection reset without closing handshake",
       {},
       Side::Both,
       true},
      {"framing",
       "the stream ends inside a frame",
       {announcing(binary("only part"), 1000)},
       {},
       kProtocol + "Connection reset without closing handshake",
       {},
       Side::Both,
       true},

      // ---- pings and pongs ----
      {"pings",
       "ping with a payload",
       {ping("are you there"), close()},
       {},
       {},
       {pong("are you there")}},
      {"pings", "empty ping", {ping(), close()}, {}, {}, {pong()}},
      {"pings",
       "ping of 125 bytes",
       {ping(many('p', 125)), close()},
       {},
       {},
       {pong(many('p', 125))}},
      {"pings",
       "ping of 126 bytes",
       {ping(many('p', 126))},
       {},
       kProtocol + "Control frame too big (payload must be 125 bytes or less)"},
      {"pings",
       "ping of 5 bytes in a 16-bit length field",
       {form(ping("short"), 126), close()},
       {},
       {},
       {pong("short")}},
      {"pings",
       "fragmented ping",
       {op(kPing, "p", false)},
       {},
       kProtocol + "Fragmented control frame"},
      {"pings", "unsolicited pong", {pong("nobody asked"), text("after"), close()}, {"after"}},
      {"pings",
       "ten pings",
       [] {
         std::vector<Frame> f;
         for (int i = 0; i < 10; ++i) f.push_back(ping("ping " + std::to_string(i)));
         f.push_back(close());
         return f;
       }(),
       {},
       {},
       [] {
         std::vector<Frame> f;
         for (int i = 0; i < 10; ++i) f.push_back(pong("ping " + std::to_string(i)));
         return f;
       }()},
      {"pings", "ping, then the close", {ping("x"), text("t"), close()}, {"t"}, {}, {pong("x")}},

      // ---- reserved bits ----
      {"reserved bits",
       "after a good message",
       {text("ok"), rsv(binary("x"), 3)},
       {"ok"},
       kProtocol + "Reserved bits are non-zero"},
      {"reserved bits",
       "on a ping",
       {rsv(ping("x"), 1)},
       {},
       kProtocol + "Reserved bits are non-zero"},
      {"reserved bits",
       "on a continuation",
       {text("a", false), rsv(cont("b"), 2)},
       {},
       kProtocol + "Reserved bits are non-zero"},
      {"reserved bits",
       "on a close frame",
       {rsv(close(1000), 4)},
       {},
       kProtocol + "Reserved bits are non-zero"},

      // ---- fragmentation ----
      {"fragmentation",
       "text in three fragments",
       {text("frag", false), cont("men", false), cont("ted"), close()},
       {"fragmented"}},
      {"fragmentation",
       "binary in fragments with pings between",
       {binary("a", false), ping("1"), cont("b", false), ping("2"), cont("c"), close()},
       {"abc"},
       {},
       {pong("1"), pong("2")}},
      {"fragmentation",
       "empty fragments",
       {text("", false), cont("", false), cont("abc", false), cont(""), close()},
       {"abc"}},
      {"fragmentation",
       "a pong between fragments",
       {binary("a", false), pong("p"), cont("b"), close()},
       {"ab"}},
      {"fragmentation",
       "continuation without a start",
       {cont("c")},
       {},
       kProtocol + "Continue frame but nothing to continue"},
      {"fragmentation",
       "continuation after a finished message",
       {text("done"), cont("more")},
       {"done"},
       kProtocol + "Continue frame but nothing to continue"},
      {"fragmentation",
       "new text inside a fragmented message",
       {binary("part", false), text("new")},
       {},
       kProtocol + "While waiting for more fragments received: TEXT"},
      {"fragmentation",
       "new binary inside a fragmented message",
       {text("part", false), binary("new")},
       {},
       kProtocol + "While waiting for more fragments received: BINARY"},
      {"fragmentation",
       "close inside a fragmented message",
       {text("never", false), close(1000)},
       {}},

      // ---- UTF-8 ----
      {"utf-8",
       "valid multi-byte text",
       {text("\xce\xba\xe1\xbd\xb9\xcf\x83\xce\xbc\xce\xb5"), text("h\xc3\xa9llo"), close()},
       {"\xce\xba\xe1\xbd\xb9\xcf\x83\xce\xbc\xce\xb5", "h\xc3\xa9llo"}},
      {"utf-8",
       "a code point split across three fragments",
       {text("\xf0\x9f", false), cont("\x98", false), cont("\x80!"), close()},
       {"\xf0\x9f\x98\x80!"}},
      {"utf-8",
       "binary is never checked",
       {binary("\xff\xfe\xc0\xaf"), close()},
       {"\xff\xfe\xc0\xaf"}},
      {"utf-8", "invalid byte", {text("bad \xff byte")}, {}, "UTF-8 encoding error"},
      {"utf-8", "overlong form", {text("\xc0\xaf")}, {}, "UTF-8 encoding error"},
      {"utf-8", "surrogate", {text("\xed\xa0\x80")}, {}, "UTF-8 encoding error"},
      {"utf-8", "beyond U+10FFFF", {text("\xf4\x90\x80\x80")}, {}, "UTF-8 encoding error"},
      {"utf-8",
       "cut short at the end of the message",
       {text("ok \xe2\x82")},
       {},
       "UTF-8 encoding error"},
      {"utf-8",
       "invalid across fragments",
       {text("ok \xe2\x82", false), cont("x")},
       {},
       "UTF-8 encoding error"},
      {"utf-8",
       "invalid in a fragment before the message ends",
       {text("fine", false), cont("\xff", false)},
       {},
       "UTF-8 encoding error"},

      // ---- limits (from the header alone; the big payloads are in LimitsAtTheirEdges) ----
      {"limits",
       "2^40 bytes announced",
       {announcing(binary(""), 1ull << 40)},
       {},
       kSpace + "Message too long: 1099511627776 > 67108864"},
      {"limits",
       "a 17 MiB frame announced",
       {announcing(binary(""), 17ull << 20)},
       {},
       kSpace + "Message too long: 17825792 > 16777216"},
      {"limits",
       "64-bit length with the top bit set",
       {announcing(binary(""), 0x8000000000000001ull)},
       {},
       kSpace + "Message too long: 9223372036854775809 > 67108864"},
      {"limits",
       "a fragment that would take the message past 64 MiB",
       {binary("x", false), announcing(cont("", false), 64ull << 20)},
       {},
       kSpace + "Message too long: 67108865 > 67108864"},

      // ---- close ----
      {"close", "empty close frame", {close()}, {}},
      {"close", "close with code and reason: not echoed", {close(1000, "bye")}, {}},
      {"close", "close with a 123-byte reason", {close(1001, many('r', 123))}, {}},
      {"close",
       "one-byte close payload",
       {op(kClose, "\x03")},
       {},
       kProtocol + "Invalid close sequence"},
      {"close", "close reason not UTF-8", {close(1000, "\xff")}, {}, "UTF-8 encoding error"},
      {"close", "frames after the close are ignored", {close(1000), text("after close")}, {}},
      {"close", "message then close", {text("last words"), close(1000)}, {"last words"}},
  };
  for (std::uint16_t code : {1000, 1001, 1002, 1003, 1007, 1008, 1009, 1010, 1011, 1012, 1013, 1014,
                             3000, 3999, 4000, 4999}) {
    out.push_back({"close", "valid code " + std::to_string(code), {close(code)}, {}});
  }
  for (std::uint16_t code : {0, 999, 1004, 1005, 1006, 1015, 1016, 1100, 2000, 2999, 5000, 65535}) {
    out.push_back({"close",
                   "invalid code " + std::to_string(code),
                   {close(code)},
                   {},
                   kProtocol + "Invalid close sequence"});
  }
  // ---- compression ----
  const std::string json = [] {
    std::string j = "[";
    for (int i = 0; i < 50; ++i) j += "{\"id\":" + std::to_string(i) + ",\"state\":\"idle\"},";
    return j + "]";
  }();
  const std::string dj = deflated(json);
  const std::vector<Case> compression = {
      {"compression", "compressed text", {rsv1(text(dj)), close()}, {json}},
      {"compression",
       "compressed binary",
       {rsv1(binary(deflated("\xff\xfe binary"))), close()},
       {"\xff\xfe binary"}},
      {"compression",
       "compressed message in three fragments, a ping between",
       {rsv1(text(dj.substr(0, 7), false)), ping("p"), cont(dj.substr(7, 30), false),
        cont(dj.substr(37)), close()},
       {json},
       {},
       {pong("p")}},
      {"compression",
       "uncompressed messages as well",
       {text("plain"), rsv1(text(dj)), binary("plain too"), close()},
       {"plain", json, "plain too"}},
      {"compression",
       "empty compressed message",
       {rsv1(text(std::string(1, '\0'))), close()},
       {""}},
      // Inflated over several passes of the loop, the frames after it waiting their turn.
      {"compression",
       "a message inflating to 4 MiB, then two more, in one write",
       {rsv1(binary(deflated(std::string(4 << 20, 'z')))), text("after"), rsv1(text(dj)), close()},
       {std::string(4 << 20, 'z'), "after", json}},
      {"compression",
       "RSV1 on a continuation frame",
       {rsv1(text(dj.substr(0, 7), false)), rsv1(cont(dj.substr(7)))},
       {},
       kProtocol + "Reserved bits are non-zero"},
      {"compression",
       "RSV1 on a ping",
       {rsv1(ping("x"))},
       {},
       kProtocol + "Reserved bits are non-zero"},
      {"compression",
       "RSV1 on a close frame",
       {rsv1(close(1000))},
       {},
       kProtocol + "Reserved bits are non-zero"},
      {"compression", "RSV2", {rsv(text(dj), 2)}, {}, kProtocol + "Reserved bits are non-zero"},
      {"compression",
       "data that is not deflate",
       {rsv1(text("\xff\xff\xff"))},
       {},
       kProtocol + "Invalid compressed data: invalid block type"},
      {"compression",
       "text that inflates to invalid UTF-8",
       {rsv1(text(deflated("bad \xff byte")))},
       {},
       "UTF-8 encoding error"},
  };
  for (Case c : compression) {
    c.compression = true;
    out.push_back(std::move(c));
  }
  // Without compression agreed, a compressed message is a protocol error as any RSV1 is.
  out.push_back({"compression",
                 "RSV1 when compression was not agreed",
                 {rsv1(text(dj))},
                 {},
                 kProtocol + "Reserved bits are non-zero"});

  for (std::uint8_t bits = 1; bits < 8; ++bits) {
    out.push_back({"reserved bits",
                   "bits " + std::to_string(bits),
                   {rsv(text("x"), bits)},
                   {},
                   kProtocol + "Reserved bits are non-zero"});
  }
  for (std::uint8_t code = 3; code <= 7; ++code) {
    out.push_back({"opcodes",
                   "data opcode " + std::to_string(code),
                   {op(code, "x")},
                   {},
                   kProtocol + "Unknown data frame type: " + std::to_string(code)});
  }
  for (std::uint8_t code = 11; code <= 15; ++code) {
    out.push_back({"opcodes",
                   "control opcode " + std::to_string(code),
                   {op(code)},
                   {},
                   kProtocol + "Unknown control frame type: " + std::to_string(code)});
  }
  out.push_back({"opcodes",
                 "reserved opcode after a good message",
                 {text("ok"), op(4)},
                 {"ok"},
                 kProtocol + "Unknown data frame type: 4"});
  return out;
}

std::string describe(const std::vector<Frame>& frames) {
  std::string out;
  for (const Frame& f : frames) {
    out += "[op " + std::to_string(f.opcode) + " " + std::to_string(f.payload.size()) + " bytes" +
           (f.payload.size() <= 20 ? " '" + f.payload + "'" : "") + "] ";
  }
  return out;
}

// One raw server connection for the library's client: answers the handshake (with `extensions`,
// lines "Sec-WebSocket-Extensions: ...\r\n"), writes `bytes` (ending its side if asked), and
// keeps everything the client sent until the client ends.
class RawServer {
 public:
  RawServer(std::string bytes, bool fin, std::string extensions = "")
      : server_([this, bytes = std::move(bytes), fin, extensions = std::move(extensions)](
                    Socket& s, const std::string& head) {
          request_ = head.substr(0, head_end(head));
          send_all(s.fd(),
                   "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\n"
                   "Connection: Upgrade\r\nSec-WebSocket-Accept: " +
                       ws_accept(ws_key(head)) + "\r\n" + extensions + "\r\n" + bytes);
          if (fin) s.shutdown_write();
          got_ = recv_to_end(s.fd(), 20s);
        }) {}
  std::string url() const { return server_.ws_url(); }
  // What the client sent after its handshake request, once it has ended the connection;
  // `request` receives the request's head.
  Drained finish(std::string* request = nullptr) {
    server_.join();
    std::size_t head = head_end(got_.bytes);
    if (head != std::string::npos) got_.bytes.erase(0, head);
    if (request != nullptr) *request = request_;
    return got_;
  }

 private:
  std::string request_;
  Drained got_;
  OneClientServer server_;  // last: its thread has ended before what it writes goes
};

struct Outcome {
  Ending host;
  Drained sent;  // what the library sent on the wire
};

constexpr std::string_view kOffer = "Sec-WebSocket-Extensions: permessage-deflate\r\n";

Outcome run_server_side(Context& ctx, WsListener& ws, const Case& c,
                        std::chrono::milliseconds limit = 10s) {
  std::string answer;
  auto [s, client] = ws.handshaken("/", c.compression ? kOffer : "", &answer);
  if (!s.valid()) return {};
  // The listener agrees to compression exactly when it was offered.
  EXPECT_EQ(answer.find(kOffer) != std::string::npos, c.compression) << answer;
  std::string bytes;
  std::size_t total = 0;
  for (const Frame& f : c.frames) total += 14 + f.payload.size();
  bytes.reserve(total);
  for (const Frame& f : c.frames) bytes += encode(f);
  send_all(s.fd(), bytes);
  if (c.peer_fin) s.shutdown_write();
  Outcome out;
  out.host = until_end(ctx, client, limit);
  out.sent = recv_to_end(s.fd(), limit);
  sarvik_close(ctx, client);
  return out;
}

Outcome run_client_side(Context& ctx, const Case& c, std::chrono::milliseconds limit = 10s) {
  std::string bytes;
  std::size_t total = 0;
  for (const Frame& f : c.frames) total += 14 + f.payload.size();
  bytes.reserve(total);
  for (Frame f : c.frames) {
    if (c.side == Side::Both) f.masked = false;
    bytes += encode(f);
  }
  RawServer server(std::move(bytes), c.peer_fin, c.compression ? std::string(kOffer) : "");
  SarvikHandle h =
      sarvik_open_ws_ex(ctx, server.url().c_str(), c.compression ? "compression=on" : "");
  Outcome out;
  if (wait_open(ctx, h) != SARVIK_STATUS_OPEN_IDLE) {
    out.host.status = SARVIK_STATUS_OPENING;
    return out;
  }
  out.host = until_end(ctx, h, limit);
  out.sent = server.finish();
  sarvik_close(ctx, h);
  return out;
}

void check(const Case& c, const Outcome& out, bool our_frames_masked) {
  EXPECT_EQ(out.host.payloads, c.delivered);
  if (c.error.empty()) {
    EXPECT_EQ(out.host.status, SARVIK_STATUS_CLOSED) << out.host.text;
  } else {
    EXPECT_EQ(out.host.status, SARVIK_STATUS_ERROR);
    EXPECT_EQ(out.host.text, c.error);
  }
  // The library ended the connection by itself: the peer never sent its own close frame.
  EXPECT_TRUE(out.sent.eof || out.sent.reset);
  auto sent = decode_server_frames(out.sent.bytes);
  EXPECT_TRUE(sent.complete);
  std::vector<Frame> want = c.replies;
  want.push_back(close());
  ASSERT_EQ(sent.frames.size(), want.size()) << describe(sent.frames);
  for (std::size_t i = 0; i < want.size(); ++i) {
    SCOPED_TRACE("frame " + std::to_string(i));
    EXPECT_EQ(sent.frames[i].opcode, want[i].opcode);
    EXPECT_EQ(sent.frames[i].payload, want[i].payload);
    EXPECT_TRUE(sent.frames[i].fin);
    EXPECT_EQ(sent.frames[i].rsv, 0);
    EXPECT_EQ(sent.frames[i].masked, our_frames_masked);
  }
}

TEST(WsConformance, ServerSideAgainstRawClientFrames) {
  Context ctx;
  // Compression on: a client that does not offer it is served exactly as without.
  WsListener ws(ctx, "compression=on");
  // A connection that stays open through every case.
  auto [bystander, bystander_h] = ws.handshaken();
  ASSERT_TRUE(bystander.valid());
  for (const Case& c : cases()) {
    if (c.side == Side::ClientOnly) continue;
    SCOPED_TRACE(c.section + ": " + c.what);
    check(c, run_server_side(ctx, ws, c), false);
  }
  ASSERT_TRUE(send_all(bystander.fd(), encode(text("alive"))));
  ASSERT_EQ(next_event(ctx, bystander_h), SARVIK_STATUS_OPEN_HAS_DATA);
  EXPECT_EQ(slot(ctx, bystander_h), "alive");
}

TEST(WsConformance, ClientSideAgainstRawServerFrames) {
  Context ctx;
  for (const Case& c : cases()) {
    if (c.side == Side::ServerOnly) continue;
    SCOPED_TRACE(c.section + ": " + c.what);
    check(c, run_client_side(ctx, c), true);
  }
}

// The limits with real payloads: exactly 64 MiB passes in 16 MiB frames, one byte more (in a
// fifth frame) ends the connection, as does a single frame of 16 MiB + 1. One test per message
// and side, so that a ThreadSanitizer build (waits scaled for it) keeps each well under 30 s.
struct Big {
  const char* name;
  std::size_t frames;     // of 16 MiB each
  bool one_more_byte;     // in a frame of its own, or (a single frame) in the same frame
  std::size_t delivered;  // size of the one message delivered, 0 for none
  std::string error;
};

const Big kBigs[] = {
    {"SixtyFourMiBInFourFrames", 4, false, 64u << 20, ""},
    {"OneByteMoreInAFifthFrame", 4, true, 0, kSpace + "Message too long: 67108865 > 67108864"},
    {"OneFrameOfSixteenMiBAndOneByte", 1, true, 0,
     kSpace + "Message too long: 16777217 > 16777216"},
};

void PrintTo(const Big& b, std::ostream* os) { *os << b.name; }

// The message, and whether the library is the server (a raw client sends) or the client.
class LimitsAtTheirEdges : public ::testing::TestWithParam<std::tuple<Big, bool>> {};

TEST_P(LimitsAtTheirEdges, OneMessage) {
  const Big& b = std::get<0>(GetParam());
  const bool server_side = std::get<1>(GetParam());
  // Byte i is i * 7 (mod 256): one period, then doubled by copies.
  std::string sixteen;
  for (int i = 0; i < 256; ++i) sixteen += static_cast<char>(i * 7);
  while (sixteen.size() < (16u << 20)) sixteen += sixteen;
  Case c{"limits", b.name, {}};
  if (b.frames == 1) {
    c.frames.push_back(binary(b.one_more_byte ? sixteen + "!" : sixteen));
  } else {
    c.frames.push_back(binary(sixteen, false));
    for (std::size_t i = 1; i < b.frames; ++i) {
      c.frames.push_back(cont(sixteen, i + 1 == b.frames && !b.one_more_byte));
    }
    c.frames.push_back(b.one_more_byte ? cont("!") : close());
  }
  Context ctx;
  WsListener ws(ctx);
  const auto limit = scaled_for_sanitizer(10s);
  Outcome out = server_side ? run_server_side(ctx, ws, c, limit) : run_client_side(ctx, c, limit);
  if (b.delivered > 0) {
    ASSERT_EQ(out.host.payloads.size(), 1u);
    EXPECT_EQ(out.host.payloads[0].size(), b.delivered);
    for (std::size_t q = 0; q < b.delivered / sixteen.size(); ++q) {
      EXPECT_EQ(out.host.payloads[0].compare(q * sixteen.size(), sixteen.size(), sixteen), 0);
    }
    EXPECT_EQ(out.host.status, SARVIK_STATUS_CLOSED);
  } else {
    EXPECT_TRUE(out.host.payloads.empty());
    EXPECT_EQ(out.host.status, SARVIK_STATUS_ERROR);
    EXPECT_EQ(out.host.text, b.error);
  }
}

INSTANTIATE_TEST_SUITE_P(
    WsConformance, LimitsAtTheirEdges,
    ::testing::Combine(::testing::ValuesIn(kBigs), ::testing::Bool()),
    [](const ::testing::TestParamInfo<std::tuple<Big, bool>>& info) {
      return std::string(std::get<0>(info.param).name) +
             (std::get<1>(info.param) ? "ServerSide" : "ClientSide");
    });

// The client offers permessage-deflate only with compression on, and takes an answer only when
// it accepts that offer validly; anything else fails the connection.
TEST(WsConformance, ClientChecksTheExtensionTheServerAgreed) {
  const std::string bad =
      kProtocol + "Missing, duplicated or incorrect header Sec-WebSocket-Extensions";
  struct Row {
    std::string options;
    std::string answer;  // extension lines of the server's 101
    std::string error;   // empty: the connection opens, and a compressed message arrives
  };
  const Row rows[] = {
      {"compression=on", "Sec-WebSocket-Extensions: permessage-deflate\r\n", ""},
      {"compression=on",
       "Sec-WebSocket-Extensions: permessage-deflate; client_no_context_takeover; "
       "server_no_context_takeover; client_max_window_bits=9; server_max_window_bits=10\r\n",
       ""},
      {"compression=on", "Sec-WebSocket-Extensions: permessage-deflate; client_max_window_bits\r\n",
       bad},
      {"compression=on", "Sec-WebSocket-Extensions: permessage-deflate; mystery\r\n", bad},
      {"compression=on", "Sec-WebSocket-Extensions: x-other\r\n", bad},
      {"compression=on",
       "Sec-WebSocket-Extensions: permessage-deflate\r\nSec-WebSocket-Extensions: "
       "permessage-deflate\r\n",
       bad},
      {"", "Sec-WebSocket-Extensions: permessage-deflate\r\n", bad},
      // Declined: the connection opens without compression, and RSV1 is then an error.
      {"compression=on", "", kProtocol + "Reserved bits are non-zero"},
  };
  Context ctx;
  for (const Row& r : rows) {
    SCOPED_TRACE("[" + r.options + "] " + r.answer);
    RawServer server(encode(unmasked(rsv1(text(deflated("compressed hello"))))), true,
                     r.answer);
    SarvikHandle h = sarvik_open_ws_ex(ctx, server.url().c_str(), r.options.c_str());
    Ending end = until_end(ctx, h);
    std::string request;
    server.finish(&request);
    EXPECT_EQ(request.find(
                  "\r\nSec-WebSocket-Extensions: permessage-deflate; client_max_window_bits\r\n") !=
                  std::string::npos,
              r.options == "compression=on")
        << request;
    EXPECT_EQ(end.status, SARVIK_STATUS_ERROR);
    if (r.error.empty()) {
      EXPECT_EQ(end.payloads, std::vector<std::string>{"compressed hello"});
      EXPECT_EQ(end.text, kProtocol + "Connection reset without closing handshake");
    } else {
      EXPECT_TRUE(end.payloads.empty());
      EXPECT_EQ(end.text, r.error);
    }
    sarvik_close(ctx, h);
  }
}

// A deflate bomb (1 GiB of zeros in one frame of about 1 MiB) ends only its connection, with the
// message limit's text, as soon as the inflated size passes it.
TEST(WsConformance, ADeflateBombEndsOnlyItsConnection) {
  // A MiB of zeros deflated and sync-flushed refers only to itself, so it can be repeated.
  std::string mib = deflated(std::string(1 << 20, '\0')) + std::string("\0\0\xff\xff", 4);
  std::string bomb;
  for (int i = 0; i < 1024; ++i) bomb += mib;
  ASSERT_LT(bomb.size(), 2u << 20);

  Context ctx;
  WsListener ws(ctx, "compression=on");
  auto [bystander, bystander_h] = ws.handshaken("/", kOffer);
  auto [s, h] = ws.handshaken("/", kOffer);
  ASSERT_TRUE(s.valid() && bystander.valid());
  send_all(s.fd(), encode(rsv1(binary(bomb))));
  Ending end = until_end(ctx, h);
  EXPECT_TRUE(end.payloads.empty());
  EXPECT_EQ(end.status, SARVIK_STATUS_ERROR);
  EXPECT_EQ(end.text, kSpace + "Message too long: 67108865 > 67108864");
  ASSERT_TRUE(send_all(bystander.fd(), encode(rsv1(text(deflated("alive"))))));
  ASSERT_EQ(next_event(ctx, bystander_h), SARVIK_STATUS_OPEN_HAS_DATA);
  EXPECT_EQ(slot(ctx, bystander_h), "alive");
}

}  // namespace
