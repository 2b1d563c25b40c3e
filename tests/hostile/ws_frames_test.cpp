// Broken WebSocket frames from a raw client after a valid handshake: bad masks, reserved bits and
// opcodes, lengths, fragmentation and UTF-8. Each case must end that one connection with its
// error text, deliver nothing of the broken message, and leave the listener serving.

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "support/child.h"
#include "support/host.h"
#include "support/process.h"
#include "support/wire.h"

namespace {

using namespace sarvik::test;

// Encodes the frames in order and joins them into one byte string, so a whole sequence goes out in
// a single send. A case names only the fields that matter to it; the others keep the defaults of
// Frame.
std::string frames(std::initializer_list<Frame> fs) {
  std::string out;
  for (const Frame& f : fs) out += encode(f);
  return out;
}

// Prefix of the errors about framing rules. Size and UTF-8 errors have texts of their own, so
// those cases leave it out. Error texts are compared whole, so a change of wording in the library
// shows up here.
const std::string kProtocol = "WebSocket protocol error: ";

// A row that leaves out `delivered` gets an empty list, which makes the test insist that no
// message at all reached the host.
struct Case {
  const char* what;
  std::string bytes;
  std::string error;                   // the client socket's error text
  std::vector<std::string> delivered;  // the messages before the broken one
};

// The rows with `announced_length` send a header and no payload, so the refusal has to come from
// the announced length alone. Two limits show in the texts: 17 MiB (17825792) is under the 64 MiB
// message limit (67108864) but over the 16 MiB limit for one frame (16777216). In `rsv`, 4 is the
// first reserved bit and 3 is the second and third together.
std::vector<Case> cases() {
  // In the fragmented UTF-8 row, e2 82 opens a three-byte character, so the first fragment is not
  // yet wrong; the "x" that follows cannot complete it. A close payload is either empty or starts
  // with a two-byte code, which is why one byte alone is invalid.
  return {
      {"unmasked frame", frames({{.opcode = kText, .payload = "hi", .masked = false}}),
       kProtocol + "Received an unmasked frame from client"},
      {"reserved bit 1", frames({{.opcode = kText, .payload = "hi", .rsv = 4}}),
       kProtocol + "Reserved bits are non-zero"},
      {"reserved bits 2 and 3 after a good message",
       frames({{.opcode = kText, .payload = "ok"}, {.opcode = kBinary, .payload = "x", .rsv = 3}}),
       kProtocol + "Reserved bits are non-zero",
       {"ok"}},
      {"data opcode 3", frames({{.opcode = 3, .payload = "x"}}),
       kProtocol + "Unknown data frame type: 3"},
      {"control opcode 11", frames({{.opcode = 11, .payload = ""}}),
       kProtocol + "Unknown control frame type: 11"},
      {"ping of 126 bytes", frames({{.opcode = kPing, .payload = std::string(126, 'p')}}),
       kProtocol + "Control frame too big (payload must be 125 bytes or less)"},
      {"fragmented ping", frames({{.opcode = kPing, .payload = "p", .fin = false}}),
       kProtocol + "Fragmented control frame"},
      {"continuation without a start", frames({{.opcode = kContinuation, .payload = "c"}}),
       kProtocol + "Continue frame but nothing to continue"},
      {"new message inside a fragmented one",
       frames({{.opcode = kBinary, .payload = "part", .fin = false},
               {.opcode = kText, .payload = "new"}}),
       kProtocol + "While waiting for more fragments received: TEXT"},
      {"64-bit length with the top bit set",
       frames({{.opcode = kBinary, .payload = "", .announced_length = 0x8000000000000001ull}}),
       "Space limit exceeded: Message too long: 9223372036854775809 > 67108864"},
      {"8 GiB announced",
       frames({{.opcode = kBinary, .payload = "", .announced_length = 8ull << 30}}),
       "Space limit exceeded: Message too long: 8589934592 > 67108864"},
      {"17 MiB frame announced",
       frames({{.opcode = kBinary, .payload = "", .announced_length = 17ull << 20}}),
       "Space limit exceeded: Message too long: 17825792 > 16777216"},
      {"text not UTF-8", frames({{.opcode = kText, .payload = "bad \xff byte"}}),
       "UTF-8 encoding error"},
      {"overlong UTF-8", frames({{.opcode = kText, .payload = "\xc0\xaf"}}),
       "UTF-8 encoding error"},
      {"UTF-16 surrogate", frames({{.opcode = kText, .payload = "\xed\xa0\x80"}}),
       "UTF-8 encoding error"},
      {"beyond U+10FFFF", frames({{.opcode = kText, .payload = "\xf4\x90\x80\x80"}}),
       "UTF-8 encoding error"},
      {"bad UTF-8 across fragments",
       frames({{.opcode = kText, .payload = "ok \xe2\x82", .fin = false},
               {.opcode = kContinuation, .payload = "x"}}),
       "UTF-8 encoding error"},
      {"close with a one-byte payload", frames({{.opcode = kClose, .payload = "\x03"}}),
       kProtocol + "Invalid close sequence"},
      {"close with code 999", frames({{.opcode = kClose, .payload = close_payload(999)}}),
       kProtocol + "Invalid close sequence"},
      {"close with code 1005", frames({{.opcode = kClose, .payload = close_payload(1005)}}),
       kProtocol + "Invalid close sequence"},
      {"close reason not UTF-8",
       frames({{.opcode = kClose, .payload = close_payload(1000, "\xff")}}),
       "UTF-8 encoding error"},
  };
}

TEST(WsFrames, BrokenFramesEndOnlyTheirConnection) {
  Context ctx;
  WsListener ws(ctx);
  // A connection that stays open through all the cases.
  auto [bystander, bystander_h] = ws.handshaken();
  ASSERT_TRUE(bystander.valid());
  std::set<int> close_codes;
  for (const Case& c : cases()) {
    SCOPED_TRACE(c.what);
    auto [s, client] = ws.handshaken();
    ASSERT_TRUE(s.valid());
    ASSERT_TRUE(send_all(s.fd(), c.bytes));
    // The error reaches the host at once; the library sends its close frame and ends the
    // connection without waiting for the peer.
    Ending end = until_end(ctx, client);
    EXPECT_EQ(end.status, SARVIK_STATUS_ERROR);
    EXPECT_EQ(end.text, c.error);
    EXPECT_EQ(end.payloads, c.delivered);
    Drained rest = recv_to_end(s.fd());
    EXPECT_TRUE(rest.eof || rest.reset);
    auto sent = decode_server_frames(rest.bytes);
    // Stops the test here on failure, because back() on an empty vector below would be undefined.
    ASSERT_FALSE(sent.frames.empty());
    EXPECT_TRUE(sent.complete && sent.well_formed);
    EXPECT_EQ(sent.frames.back().opcode, kClose);
    // A close code is two bytes, high byte first: 03 e8 gives (3 << 8) | 0xe8 = 1000. The casts
    // keep bytes from 0x80 up from turning negative where char is signed. A payload too short for
    // a code counts as 0.
    close_codes.insert(sent.frames.back().payload.size() >= 2
                           ? (static_cast<std::uint8_t>(sent.frames.back().payload[0]) << 8) |
                                 static_cast<std::uint8_t>(sent.frames.back().payload[1])
                           : 0);
    sarvik_close(ctx, client);
  }
  // Our close frame never carries a code (0 here), whatever the violation.
  EXPECT_EQ(close_codes, std::set<int>{0});
  // The bystander was connected before the first case, so this shows that existing connections
  // survive the others' errors.
  ASSERT_TRUE(send_all(bystander.fd(), encode({.opcode = kText, .payload = "alive"})));
  ASSERT_EQ(next_event(ctx, bystander_h), SARVIK_STATUS_OPEN_HAS_DATA);
  EXPECT_EQ(slot(ctx, bystander_h), "alive");
}

TEST(WsFrames, OversizedMessagesAreRefusedWithoutHarm) {
  Context ctx;
  WsListener ws(ctx);
  // 65 fragments of 1 MiB: one more than a message may hold.
  auto [s, client] = ws.handshaken();
  ASSERT_TRUE(s.valid());
  std::string mib(1 << 20, 'm');
  bool refused = false;
  // The server may end the connection while fragments are still being sent, so a failed send just
  // stops the loop and is not a test failure.
  for (int i = 0; i < 65 && !refused; ++i) {
    std::uint8_t op = i == 0 ? kBinary : kContinuation;
    // Each fragment is far below the frame limit, so only the running total can trip: 65 * 1048576
    // = 68157440 against 67108864. FIN is set on the last fragment alone, so the message is never
    // complete before that.
    refused = !send_all(s.fd(), encode({.opcode = op, .payload = mib, .fin = i == 64}));
  }
  Ending end = until_end(ctx, client, 30s);
  EXPECT_EQ(end.status, SARVIK_STATUS_ERROR);
  // Only the prefix is compared, so the test does not depend on the size at which the message was
  // refused.
  EXPECT_TRUE(end.text.starts_with("Space limit exceeded: ")) << end.text;
  EXPECT_TRUE(end.payloads.empty());
}

TEST(WsFrames, ControlFramesInsideAFragmentedMessageAreServed) {
  Context ctx;
  WsListener ws(ctx);
  auto [s, client] = ws.handshaken();
  ASSERT_TRUE(s.valid());
  // A ping between the fragments is answered at once; the message arrives whole.
  ASSERT_TRUE(send_all(s.fd(), frames({{.opcode = kText, .payload = "frag", .fin = false},
                                       {.opcode = kPing, .payload = "are you there"},
                                       {.opcode = kContinuation, .payload = "mented"}})));
  ASSERT_EQ(next_event(ctx, client), SARVIK_STATUS_OPEN_HAS_DATA);
  EXPECT_EQ(slot(ctx, client), "fragmented");
  // The predicate decodes everything received so far, so reading goes on until one whole frame is
  // there, even if it arrives in pieces.
  std::string got = recv_until(
      s.fd(), [](const std::string& g) { return !decode_server_frames(g).frames.empty(); });
  auto sent = decode_server_frames(got);
  ASSERT_EQ(sent.frames.size(), 1u);
  EXPECT_EQ(sent.frames[0].opcode, kPong);
  EXPECT_EQ(sent.frames[0].payload, "are you there");
  // A close frame with a valid code ends the connection normally; frames after it are ignored.
  ASSERT_TRUE(send_all(s.fd(), frames({{.opcode = kClose, .payload = close_payload(1000, "bye")},
                                       {.opcode = kText, .payload = "after close"}})));
  got = recv_until(s.fd(), [](const std::string& g) {
    auto f = decode_server_frames(g);
    return !f.frames.empty() && f.frames.back().opcode == kClose;
  });
  sent = decode_server_frames(got);
  // `got` was replaced by the second read, so the pong is not counted again: the close frame must
  // be the only thing sent since.
  ASSERT_EQ(sent.frames.size(), 1u);
  EXPECT_EQ(sent.frames[0].payload, "") << "the peer's close code is not echoed";
  Ending end = until_end(ctx, client);
  EXPECT_EQ(end.status, SARVIK_STATUS_CLOSED);
  // "fragmented" was already taken above, so anything listed here would be the text sent after the
  // close frame.
  EXPECT_TRUE(end.payloads.empty());
}

}  // namespace
