// Protocol violations by the peer, written byte by byte on raw sockets after a real handshake,
// and the texts the host gets for them; and the password redaction of logged URLs.

#include <gtest/gtest.h>

#include "context/wsfuncs/wsfuncs.h"
#include "support/net.h"
#include "support/wire.h"
#include "ws_util.h"

namespace sarvik::test {
namespace {

std::string read_head(int fd) {
  std::string head;
  char ch;
  while (!head.ends_with("\r\n\r\n") && ::read(fd, &ch, 1) == 1) head += ch;
  return head;
}

// Completes the server handshake of one connection, then writes `frames` and waits for the
// client to go.
OneClientServer ws_server_sending(std::string frames) {
  return OneClientServer([frames = std::move(frames)](Socket& s, const std::string& head) {
    send_all(s.fd(),
             "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\n"
             "Connection: Upgrade\r\nSec-WebSocket-Accept: " +
                 ws_accept(ws_key(head)) + "\r\n\r\n");
    send_all(s.fd(), frames);
    recv_to_end(s.fd());
  });
}

std::string bytes(std::initializer_list<int> b) {
  std::string out;
  for (int x : b) out += static_cast<char>(x);
  return out;
}

TEST(WsProtocol, ClientReportsEachViolation) {
  struct Case {
    std::string frames;
    const char* text;
  };
  const Case cases[] = {
      {bytes({0x81, 0x82, 1, 2, 3, 4, 'a' ^ 1, 'b' ^ 2}),
       "WebSocket protocol error: Received a masked frame from server"},
      {bytes({0xC1, 0x00}), "WebSocket protocol error: Reserved bits are non-zero"},
      {bytes({0x81, 0x02, 0xC3, 0x28}), "UTF-8 encoding error"},
      {bytes({0x09, 0x00}), "WebSocket protocol error: Fragmented control frame"},
      {bytes({0x80, 0x00}), "WebSocket protocol error: Continue frame but nothing to continue"},
      {bytes({0x89, 0x7E, 0x00, 0x7E}) + std::string(126, 'p'),
       "WebSocket protocol error: Control frame too big (payload must be 125 bytes or less)"},
      {bytes({0x83, 0x00}), "WebSocket protocol error: Unknown data frame type: 3"},
      {bytes({0x8B, 0x00}), "WebSocket protocol error: Unknown control frame type: 11"},
      {bytes({0x01, 0x01, 'a', 0x81, 0x01, 'b'}),
       "WebSocket protocol error: While waiting for more fragments received: TEXT"},
      {bytes({0x88, 0x02, 0x03, 0xE7}), "WebSocket protocol error: Invalid close sequence"},
      // A length that is not in its shortest form is fine; what comes after it is not.
      {bytes({0x82, 0x7E, 0x00, 0x05}) + "12345" + bytes({0xC1, 0x00}),
       "WebSocket protocol error: Reserved bits are non-zero"},
      // Refused by its header alone: 64 MiB + 1 announced, nothing of it sent.
      {bytes({0x82, 0x7F, 0, 0, 0, 0, 0x04, 0, 0, 0x01}),
       "Space limit exceeded: Message too long: 67108865 > 67108864"},
      // Registered codes pass; 5000 does not.
      {bytes({0x88, 0x02, 0x13, 0x88}), "WebSocket protocol error: Invalid close sequence"},
      // A fragmented message is fine; what breaks the protocol comes after it.
      {bytes({0x01, 0x01, 'a', 0x80, 0x01, 'b', 0x81, 0x01, 'c', 0xC1, 0x00}),
       "WebSocket protocol error: Reserved bits are non-zero"},
  };
  Context ctx;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    OneClientServer server = ws_server_sending(c.frames);
    SarvikHandle h = sarvik_open_ws(ctx, server.ws_url().c_str());
    Ending end = until_end(ctx, h);
    EXPECT_EQ(end.status, SARVIK_STATUS_ERROR);
    EXPECT_EQ(end.text, c.text);
    sarvik_close(ctx, h);
  }
}

TEST(WsProtocol, FragmentedMessageArrivesWhole) {
  Context ctx;
  OneClientServer server = ws_server_sending(
      bytes({0x01, 0x02, 'a', 'b', 0x89, 0x00, 0x00, 0x01, 'c', 0x80, 0x01, 'd', 0x88, 0x00}));
  SarvikHandle h = sarvik_open_ws(ctx, server.ws_url().c_str());
  EXPECT_EQ(next_data(ctx, h), "abcd");
  EXPECT_EQ(until_end(ctx, h).status, SARVIK_STATUS_CLOSED);
}

TEST(WsProtocol, ServerRefusesUnmaskedClientFrames) {
  Context ctx;
  std::uint16_t port = free_port();
  std::string address = "127.0.0.1:" + std::to_string(port);
  SarvikHandle l = sarvik_listen_ws(ctx, address.c_str());
  ASSERT_EQ(poll_until(ctx, l, SARVIK_STATUS_OPEN_IDLE), SARVIK_STATUS_OPEN_IDLE);
  Socket raw = connect_to(port);
  send_all(raw.fd(),
           "GET / HTTP/1.1\r\nHost: x\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n"
           "Sec-WebSocket-Version: 13\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
           "\r\n");
  EXPECT_EQ(next_event(ctx, l), SARVIK_STATUS_OPEN_NEW_CLIENT);
  SarvikHandle client = sarvik_get_connected_client_handle(ctx, l);
  EXPECT_NE(read_head(raw.fd()).find("Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo="),
            std::string::npos);
  send_all(raw.fd(), bytes({0x81, 0x01, 'x'}));
  Ending end = until_end(ctx, client);
  EXPECT_EQ(end.status, SARVIK_STATUS_ERROR);
  EXPECT_EQ(end.text, "WebSocket protocol error: Received an unmasked frame from client");
}

}  // namespace
}  // namespace sarvik::test
