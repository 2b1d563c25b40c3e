// The WebSocket client through the C interface, against the Python websockets server and raw
// sockets.

#include <gtest/gtest.h>

#include <set>
#include <sstream>

#include "support/net.h"
#include "ws_util.h"

namespace sarvik::test {
namespace {

std::set<std::string> split(const std::string& s, char sep) {
  std::set<std::string> out;
  std::stringstream in(s);
  for (std::string item; std::getline(in, item, sep);) out.insert(item);
  return out;
}

SarvikHandle open_connected(Context& ctx, const std::string& url) {
  SarvikHandle h = sarvik_open_ws(ctx, url.c_str());
  EXPECT_EQ(poll_until(ctx, h, SARVIK_STATUS_OPEN_IDLE), SARVIK_STATUS_OPEN_IDLE);
  return h;
}

TEST(WsClient, ExchangesMessagesWithPythonServer) {
  Context ctx;
  PeerServer server;
  ASSERT_NE(server.port, 0);
  SarvikHandle h = sarvik_open_ws(ctx, server.url("/chat/room?x=1&y=%20#frag").c_str());
  // Sent while still opening: waits in the queue and goes out once connected.
  sarvik_send(ctx, h, "early");
  ASSERT_EQ(poll_until(ctx, h, SARVIK_STATUS_OPEN_IDLE), SARVIK_STATUS_OPEN_IDLE);

  // The request is a GET of path and query with only the headers the handshake needs.
  auto connected = server.p.read_line();
  ASSERT_TRUE(connected);
  std::stringstream fields(*connected);
  std::string word, path, names;
  fields >> word >> path >> names;
  EXPECT_EQ(word, "CONNECTED");
  EXPECT_EQ(path, "/chat/room?x=1&y=%20");
  EXPECT_EQ(split(names, ','),
            (std::set<std::string>{"host", "upgrade", "connection", "sec-websocket-key",
                                   "sec-websocket-version"}));

  server.p.write_line("recv");
  EXPECT_EQ(server.p.read_line(), "text " + hex("early"));

  // Text and binary both arrive as bytes; é is two of them.
  server.p.write_line("text " + hex("h\xc3\xa9llo"));
  EXPECT_EQ(next_data(ctx, h), "h\xc3\xa9llo");
  server.p.write_line("binary 00ff10");
  EXPECT_EQ(next_data(ctx, h), std::string("\x00\xff\x10", 3));
  server.p.write_line("text ");
  server.p.write_line("binary ");
  EXPECT_EQ(next_data(ctx, h), "");
  EXPECT_EQ(next_data(ctx, h), "");

  // Pings are answered below the host and never reach it.
  server.p.write_line("ping");
  EXPECT_EQ(server.p.read_line(), "pong");
  server.p.write_line("text " + hex("after ping"));
  EXPECT_EQ(next_data(ctx, h), "after ping");

  // Outgoing: text as text, bytes as binary, empty messages too.
  sarvik_send(ctx, h, "h\xc3\xa9llo");
  const uint8_t bytes[] = {1, 0, 2};
  sarvik_send_binary(ctx, h, bytes, 3);
  sarvik_send(ctx, h, "");
  for (int i = 0; i < 3; ++i) server.p.write_line("recv");
  EXPECT_EQ(server.p.read_line(), "text " + hex("h\xc3\xa9llo"));
  EXPECT_EQ(server.p.read_line(), "binary 010002");
  EXPECT_EQ(server.p.read_line(), "text ");

  // A message kind a WebSocket has no use for changes nothing.
  sarvik_add_virtual_file(ctx, h, "f", bytes, 3);
  sarvik_send(ctx, h, "still open");
  server.p.write_line("recv");
  EXPECT_EQ(server.p.read_line(), "text " + hex("still open"));

  // Closing sends a close frame without a code (1005 on the peer's side: no status).
  sarvik_close(ctx, h);
  server.p.write_line("wait_closed");
  EXPECT_EQ(server.p.read_line(), "closed 1005");
}

TEST(WsClient, EndsByHowThePeerEnds) {
  struct Case {
    const char* command;
    SarvikStatus status;
    const char* text;  // of an Error
  };
  const Case cases[] = {
      {"close", SARVIK_STATUS_CLOSED, nullptr},
      {"eof", SARVIK_STATUS_ERROR,
       "WebSocket protocol error: Connection reset without closing handshake"},
  };
  Context ctx;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command);
    PeerServer server;
    SarvikHandle h = open_connected(ctx, server.url());
    ASSERT_TRUE(server.p.read_line());  // CONNECTED
    server.p.write_line("text " + hex("last"));
    server.p.write_line(c.command);
    EXPECT_EQ(next_data(ctx, h), "last");
    Ending end = until_end(ctx, h);
    EXPECT_EQ(end.status, c.status);
    if (c.status == SARVIK_STATUS_ERROR) {
      EXPECT_EQ(end.text, c.text);
    } else {
      // The close handshake completed: our side answered the peer's close frame.
      EXPECT_EQ(server.p.read_line(), "closed");
    }
    sarvik_close(ctx, h);
  }
}

TEST(WsClient, CarriesMessagesUpToTheLimits) {
  Context ctx;
  PeerServer server;
  SarvikHandle h = open_connected(ctx, server.url());
  ASSERT_TRUE(server.p.read_line());

  // 20 MiB out: more than one frame may hold, so it goes as one message in 16 MiB frames.
  std::string big = fill(20 << 20);
  sarvik_send_binary(ctx, h, reinterpret_cast<const uint8_t*>(big.data()),
                     static_cast<uint32_t>(big.size()));
  server.p.write_line("recv");
  EXPECT_EQ(server.p.read_line(),
            "digest binary " + std::to_string(big.size()) + " " + sha256_hex(big));
  big.clear();

  // Exactly 64 MiB in: passes in fragments that each stay within the frame limit.
  server.p.write_line("fragments " + std::to_string(64 << 20) + " 5");
  auto got = next_data(ctx, h);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->size(), std::size_t{64} << 20);
  EXPECT_TRUE(*got == fill(64 << 20));
  got.reset();
  sarvik_clear_data(ctx, h);

  // One byte more ends the connection, with the sizes in the text.
  server.p.write_line("fragments " + std::to_string((64 << 20) + 1) + " 5");
  Ending end = until_end(ctx, h);
  EXPECT_EQ(end.status, SARVIK_STATUS_ERROR);
  EXPECT_EQ(end.text, "Space limit exceeded: Message too long: 67108865 > 67108864");
}

TEST(WsClient, RefusesAFrameOverSixteenMebibytes) {
  Context ctx;
  PeerServer server;
  SarvikHandle h = open_connected(ctx, server.url());
  ASSERT_TRUE(server.p.read_line());
  server.p.write_line("fill " + std::to_string(16 << 20));
  auto got = next_data(ctx, h);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->size(), std::size_t{16} << 20);
  // Python sends a message as one frame: 17 MiB in one frame is over the frame limit.
  server.p.write_line("fill " + std::to_string(17 << 20));
  Ending end = until_end(ctx, h);
  EXPECT_EQ(end.status, SARVIK_STATUS_ERROR);
  EXPECT_EQ(end.text, "Space limit exceeded: Message too long: 17825792 > 16777216");
}

TEST(WsClient, RejectsBadHandshakeAnswers) {
  struct Case {
    const char* answer;
    const char* text;  // the whole text, or its start when it ends in "..."
  };
  const Case cases[] = {
      {"HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n", "HTTP error: 404 Not Found"},
      {"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nhi", "HTTP error: 200 OK"},
      {"HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
       "Sec-WebSocket-Accept: AAAAAAAAAAAAAAAAAAAAAAAAAAA=\r\n\r\n",
       "WebSocket protocol error: Key mismatch in \"Sec-WebSocket-Accept\" header"},
      {"HTTP/1.1 101 Switching Protocols\r\nConnection: Upgrade\r\n\r\n",
       "WebSocket protocol error: No \"Upgrade: websocket\" header"},
      {"HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n\r\n",
       "WebSocket protocol error: Missing, duplicated or incorrect header Sec-WebSocket-Accept"},
      {"this is not http\r\n\r\n", "HTTP format error: ..."},
      {"", "WebSocket protocol error: Handshake not finished"},
      {"HTTP/1.1 101 Swi", "WebSocket protocol error: Handshake not finished"},
  };
  Context ctx;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.answer);
    // Reads the handshake request and answers with `answer` (nothing: it just closes).
    OneClientServer server([answer = std::string(c.answer)](Socket& s, const std::string&) {
      send_all(s.fd(), answer);
    });
    SarvikHandle h = sarvik_open_ws(ctx, server.ws_url().c_str());
    Ending end = until_end(ctx, h);
    EXPECT_EQ(end.status, SARVIK_STATUS_ERROR);
    std::string want = c.text;
    if (want.ends_with("...")) {
      EXPECT_TRUE(end.text.starts_with(want.substr(0, want.size() - 3))) << end.text;
    } else {
      EXPECT_EQ(end.text, want);
    }
    sarvik_close(ctx, h);
  }
}

TEST(WsClient, ReportsUrlAndConnectionFailures) {
  std::string closed_port = std::to_string(free_port());
  struct Case {
    std::string url;
    std::string text;  // the whole text, or its start when it ends in "..."
  };
  const Case cases[] = {
      {"/just/a/path", "relative URL without a base"},
      {"ws://", "empty host"},
      {"ws://127.0.0.1:99999/", "invalid port number"},
      {"ws://[::1/", "invalid IPv6 address"},
      {"http://127.0.0.1/", "URL error: URL scheme not supported"},
      {"https://127.0.0.1:" + closed_port + "/", "URL error: URL scheme not supported"},
      {"mailto:someone", "URL error: No host name in the URL"},
      {"ws://127.0.0.1:" + closed_port + "/", "IO error: Connection refused (os error 111)"},
      {"ws://[::1]:" + closed_port + "/", "IO error: Connection refused (os error 111)"},
      {"ws://no-such-host.invalid/", "IO error: failed to lookup address information: ..."},
  };
  Context ctx;
  std::vector<SarvikHandle> handles;
  for (const Case& c : cases) handles.push_back(sarvik_open_ws(ctx, c.url.c_str()));
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].url);
    // The error comes straight after Opening: no Connect before it.
    EXPECT_EQ(next_event(ctx, handles[i]), SARVIK_STATUS_ERROR);
    std::string text = slot(ctx, handles[i]);
    const std::string& want = cases[i].text;
    if (want.ends_with("...")) {
      EXPECT_TRUE(text.starts_with(want.substr(0, want.size() - 3))) << text;
    } else {
      EXPECT_EQ(text, want);
    }
  }
}

}  // namespace
}  // namespace sarvik::test
