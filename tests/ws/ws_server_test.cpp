// The WebSocket listener through the C interface, against Python websockets clients and raw
// sockets.

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>
#include <thread>

#include "support/child.h"
#include "support/host.h"
#include "support/net.h"
#include "support/process.h"
#include "ws_util.h"

namespace sarvik::test {
namespace {

struct Listener {
  SarvikHandle h;
  std::uint16_t port;
  std::string url;
};

Listener listen_on_free_port(Context& ctx) {
  std::uint16_t port = free_port();
  std::string address = "127.0.0.1:" + std::to_string(port);
  SarvikHandle h = sarvik_listen_ws(ctx, address.c_str());
  EXPECT_EQ(poll_until(ctx, h, SARVIK_STATUS_OPEN_IDLE), SARVIK_STATUS_OPEN_IDLE);
  return {h, port, "ws://127.0.0.1:" + std::to_string(port) + "/"};
}

// Waits for the listener's next NewClient; the client's handle and its address text.
std::pair<SarvikHandle, std::string> next_client(Context& ctx, SarvikHandle listener) {
  EXPECT_EQ(next_event(ctx, listener), SARVIK_STATUS_OPEN_NEW_CLIENT);
  return {sarvik_get_connected_client_handle(ctx, listener), slot(ctx, listener)};
}

struct PeerClient {
  Process p;
  // The listener's socket for this client when it was made with a listener; else, or when the
  // handshake did not go through, SARVIK_INVALID_HANDLE.
  SarvikHandle handle = SARVIK_INVALID_HANDLE;
  explicit PeerClient(const std::string& url) : p(peer_argv({"client", url})) {}
  // Connects to `l` and waits for the host's socket for it and for the handshake's end.
  PeerClient(Context& ctx, const Listener& l) : PeerClient(l.url) {
    SarvikHandle client = next_client(ctx, l.h).first;
    if (ready()) handle = client;
  }
  bool ready() { return p.read_line() == "READY"; }
};

TEST(WsServer, ServesPythonClient) {
  Context ctx;
  Listener l = listen_on_free_port(ctx);
  PeerClient peer(l.url + "any/target?q");
  auto [client, address] = next_client(ctx, l.h);
  EXPECT_TRUE(address.starts_with("127.0.0.1:")) << address;
  EXPECT_NE(address, "127.0.0.1:" + std::to_string(l.port));
  ASSERT_TRUE(peer.ready());
  EXPECT_EQ(poll_until(ctx, client, SARVIK_STATUS_OPEN_IDLE), SARVIK_STATUS_OPEN_IDLE);

  peer.p.write_line("text " + hex("h\xc3\xa9llo"));
  EXPECT_EQ(next_data(ctx, client), "h\xc3\xa9llo");
  peer.p.write_line("binary ");
  EXPECT_EQ(next_data(ctx, client), "");
  peer.p.write_line("ping");
  EXPECT_EQ(peer.p.read_line(), "pong");
  peer.p.write_line("binary 0102");
  EXPECT_EQ(next_data(ctx, client), "\x01\x02");

  sarvik_send(ctx, client, "h\xc3\xa9llo");
  peer.p.write_line("recv");
  EXPECT_EQ(peer.p.read_line(), "text " + hex("h\xc3\xa9llo"));

  // Text to the listener is ignored; it keeps listening.
  sarvik_send(ctx, l.h, "ignored");
  PeerClient second(l.url);
  EXPECT_EQ(next_client(ctx, l.h).second.substr(0, 10), "127.0.0.1:");
  ASSERT_TRUE(second.ready());

  // The first peer closes; the second one is closed by the host, without a close code.
  peer.p.write_line("close");
  EXPECT_EQ(peer.p.read_line(), "closed");
  EXPECT_EQ(until_end(ctx, client).status, SARVIK_STATUS_CLOSED);
  SarvikHandle second_client = sarvik_get_connected_client_handle(ctx, l.h);
  sarvik_close(ctx, second_client);
  second.p.write_line("wait_closed");
  EXPECT_EQ(second.p.read_line(), "closed 1005");
}

TEST(WsServer, CarriesLargeMessagesWithPythonClient) {
  Context ctx;
  Listener l = listen_on_free_port(ctx);
  PeerClient peer(ctx, l);
  ASSERT_NE(peer.handle, SARVIK_INVALID_HANDLE);
  // Tens of MiB pass through the peer, the reactor and this test: waits are scaled for TSan.
  const auto limit = scaled_for_sanitizer(std::chrono::seconds(10));
  // 64 MiB in, in four fragments of 16 MiB.
  peer.p.write_line("fragments " + std::to_string(64 << 20) + " 4");
  auto got = next_data(ctx, peer.handle, limit);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->size(), std::size_t{64} << 20);
  EXPECT_TRUE(*got == fill(64 << 20));
  got.reset();
  sarvik_clear_data(ctx, peer.handle);
  // 20 MiB out, which Python takes as one message (in two frames).
  std::string big = fill(20 << 20);
  sarvik_send_binary(ctx, peer.handle, reinterpret_cast<const uint8_t*>(big.data()),
                     static_cast<uint32_t>(big.size()));
  peer.p.write_line("recv");
  EXPECT_EQ(peer.p.read_line(limit), "digest binary 20971520 " + sha256_hex(big));
  // Python sends a message in one frame: 20 MiB is over the frame limit.
  peer.p.write_line("fill " + std::to_string(20 << 20));
  Ending end = until_end(ctx, peer.handle, limit);
  EXPECT_EQ(end.status, SARVIK_STATUS_ERROR);
  EXPECT_EQ(end.text, "Space limit exceeded: Message too long: 20971520 > 16777216");
}

TEST(WsServer, PeerEndingTcpWithoutCloseFrameIsAnError) {
  Context ctx;
  Listener l = listen_on_free_port(ctx);
  PeerClient peer(ctx, l);
  ASSERT_NE(peer.handle, SARVIK_INVALID_HANDLE);
  peer.p.write_line("eof");
  Ending end = until_end(ctx, peer.handle);
  EXPECT_EQ(end.status, SARVIK_STATUS_ERROR);
  EXPECT_EQ(end.text, "WebSocket protocol error: Connection reset without closing handshake");
}

// A complete upgrade request but for its final empty line.
const std::string kUpgrade =
    "GET / HTTP/1.1\r\nHost: x\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n"
    "Sec-WebSocket-Version: 13\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n";

TEST(WsServer, FailedHandshakeReachesOnlyItsClientSocket) {
  struct Case {
    std::string request;
    const char* text;
  };
  const Case cases[] = {
      {"GET / HTTP/1.1\r\nHost: x\r\n\r\n",
       "WebSocket protocol error: No \"Connection: upgrade\" header"},
      {"POST / HTTP/1.1\r\nHost: x\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n"
       "Sec-WebSocket-Version: 13\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n",
       "WebSocket protocol error: Unsupported HTTP method used - only GET is allowed"},
      {"GET / HTTP/1.1\r\nHost: x\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n"
       "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n",
       "WebSocket protocol error: No \"Sec-WebSocket-Version: 13\" header"},
      {"GET / HTTP/1.1\r\nHost: x\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n"
       "Sec-WebSocket-Version: 13\r\n\r\n",
       "WebSocket protocol error: No \"Sec-WebSocket-Key\" header"},
      {"GET / HTTP/1.0\r\nHost: x\r\n\r\n",
       "WebSocket protocol error: HTTP version must be 1.1 or higher"},
      {"GET / HT", "WebSocket protocol error: Handshake not finished"},
      {kUpgrade + "Cookie: " + std::string(9000, 'c') + "\r\n\r\n",
       "Space limit exceeded: Too many headers"},
      {kUpgrade + "\r\n" + std::string("\x81\x81\x00\x00\x00\x00x", 7),
       "WebSocket protocol error: Junk after client request"},
  };
  Context ctx;
  Listener l = listen_on_free_port(ctx);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.request.substr(0, 100));
    Socket raw = connect_to(l.port);
    ASSERT_TRUE(raw.valid());
    // The client socket exists before its handshake.
    SarvikHandle client = next_client(ctx, l.h).first;
    send_all(raw.fd(), c.request);
    if (c.request.ends_with("\r\n\r\n") && c.request.size() < 1000 &&
        !c.request.starts_with(kUpgrade)) {
      // A refused request gets an HTTP answer.
      std::string answer = recv_exactly(raw.fd(), 12);
      EXPECT_TRUE(answer.starts_with("HTTP/1.") && answer.substr(8, 2) == " 4") << answer;
    } else {
      ::shutdown(raw.fd(), SHUT_WR);
    }
    Ending end = until_end(ctx, client);
    EXPECT_EQ(end.status, SARVIK_STATUS_ERROR);
    EXPECT_EQ(end.text, c.text);
    sarvik_close(ctx, client);
  }
  // The listener goes on.
  PeerClient peer(ctx, l);
  ASSERT_NE(peer.handle, SARVIK_INVALID_HANDLE);
  peer.p.write_line("text " + hex("fine"));
  EXPECT_EQ(next_data(ctx, peer.handle), "fine");
}

TEST(WsServer, AcceptsLongHandshakeRequests) {
  Context ctx;
  Listener l = listen_on_free_port(ctx);
  Socket raw = connect_to(l.port);
  SarvikHandle client = next_client(ctx, l.h).first;
  // Far beyond what Beast's own accept can hold (1536 bytes), well within the HTTP parser's.
  send_all(raw.fd(), kUpgrade + "Cookie: " + std::string(6000, 'c') + "\r\n\r\n");
  EXPECT_EQ(recv_exactly(raw.fd(), 12), "HTTP/1.1 101");
  // A masked text frame "hi" (mask key 0).
  send_all(raw.fd(), std::string("\x81\x82\x00\x00\x00\x00hi", 8));
  EXPECT_EQ(next_data(ctx, client), "hi");
}

TEST(WsServer, ClientsOutliveTheListener) {
  Context ctx;
  Listener l = listen_on_free_port(ctx);
  // One after the other, so that each handle's peer is known.
  PeerClient a(l.url);
  auto [ha, address_a] = next_client(ctx, l.h);
  PeerClient b(l.url);
  auto [hb, address_b] = next_client(ctx, l.h);
  EXPECT_NE(ha, hb);
  EXPECT_NE(address_a, address_b);
  ASSERT_TRUE(a.ready());
  ASSERT_TRUE(b.ready());

  // Binary (like anything but Text) stops the listener; accepted clients are not affected.
  const uint8_t stop[] = {0};
  sarvik_send_binary(ctx, l.h, stop, 1);
  sarvik_close(ctx, l.h);
  auto until = std::chrono::steady_clock::now() + 5s;
  while (connect_to(l.port).valid() && std::chrono::steady_clock::now() < until) {
  }
  EXPECT_FALSE(connect_to(l.port).valid());

  for (auto [peer, h] : {std::pair{&a, ha}, std::pair{&b, hb}}) {
    EXPECT_EQ(poll_until(ctx, h, SARVIK_STATUS_OPEN_IDLE), SARVIK_STATUS_OPEN_IDLE);
    std::string mine = "to " + std::to_string(h);
    sarvik_send(ctx, h, mine.c_str());
    peer->p.write_line("recv");
    EXPECT_EQ(peer->p.read_line(), "text " + hex(mine));
    peer->p.write_line("text " + hex("back"));
    EXPECT_EQ(next_data(ctx, h), "back");
  }
}

TEST(WsServer, ThousandMessagesEachWayOnTwentyConnections) {
  constexpr int kConns = 20, kCount = 1000;
  Context ctx;
  Listener l = listen_on_free_port(ctx);
  Process load(peer_argv({"load", l.url, std::to_string(kConns), std::to_string(kCount)}));

  // Each client's messages must come in order; every one is echoed back as binary. The peer
  // keeps at most 50 messages unanswered per connection, so the host never has more than 100
  // waiting for one task (more would be dropped, by design).
  std::map<SarvikHandle, int> received;
  std::map<SarvikHandle, std::string> prefix;
  std::vector<SarvikHandle> ended;
  auto deadline = std::chrono::steady_clock::now() + 30s;
  while (ended.size() < kConns && std::chrono::steady_clock::now() < deadline) {
    bool idle = true;
    SarvikStatus s = sarvik_update(ctx, l.h);
    if (s == SARVIK_STATUS_OPEN_NEW_CLIENT) {
      received[sarvik_get_connected_client_handle(ctx, l.h)] = 0;
      idle = false;
    }
    for (auto& [h, n] : received) {
      s = sarvik_update(ctx, h);
      if (s == SARVIK_STATUS_OPEN_HAS_DATA) {
        idle = false;
        std::string m = slot(ctx, h);
        auto colon = m.find(':');
        ASSERT_NE(colon, std::string::npos) << m;
        if (n == 0) prefix[h] = m.substr(0, colon + 1);
        ASSERT_EQ(m, prefix[h] + std::to_string(n));
        ++n;
        sarvik_send_binary(ctx, h, reinterpret_cast<const uint8_t*>(m.data()),
                           static_cast<uint32_t>(m.size()));
      } else if (s == SARVIK_STATUS_CLOSED || s == SARVIK_STATUS_ERROR) {
        if (std::find(ended.begin(), ended.end(), h) == ended.end()) ended.push_back(h);
      }
    }
    if (idle) std::this_thread::sleep_for(100us);
  }
  EXPECT_EQ(load.read_line(), "OK");
  ASSERT_EQ(received.size(), std::size_t{kConns});
  for (auto& [h, n] : received) EXPECT_EQ(n, kCount);
  std::set<std::string> distinct;
  for (auto& [h, p] : prefix) distinct.insert(p);
  EXPECT_EQ(distinct.size(), std::size_t{kConns});
}

TEST(WsServer, ReportsListenFailures) {
  Socket taken = listen_loopback(Family::V4);
  std::string in_use = "127.0.0.1:" + std::to_string(local_port(taken.fd()));
  struct Case {
    std::string address;
    std::string text;  // the whole text, or its start when it ends in "..."
  };
  const Case cases[] = {
      {in_use, "Address already in use (os error 98)"},
      {"127.0.0.1", "invalid socket address"},
      {"127.0.0.1:70000", "invalid port value"},
      {"no-such-host.invalid:80", "failed to lookup address information: ..."},
  };
  Context ctx;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.address);
    SarvikHandle h = sarvik_listen_ws(ctx, c.address.c_str());
    EXPECT_EQ(next_event(ctx, h), SARVIK_STATUS_ERROR);
    std::string text = slot(ctx, h);
    if (c.text.ends_with("...")) {
      EXPECT_TRUE(text.starts_with(c.text.substr(0, c.text.size() - 3))) << text;
    } else {
      EXPECT_EQ(text, c.text);
    }
  }
}

TEST(WsServer, OwnClientRoundTrip) {
  Context ctx;
  Listener l = listen_on_free_port(ctx);
  SarvikHandle out = sarvik_open_ws(ctx, l.url.c_str());
  SarvikHandle in = next_client(ctx, l.h).first;
  ASSERT_EQ(poll_until(ctx, out, SARVIK_STATUS_OPEN_IDLE), SARVIK_STATUS_OPEN_IDLE);
  sarvik_send(ctx, out, "there");
  EXPECT_EQ(next_data(ctx, in), "there");
  sarvik_send(ctx, in, "and back");
  EXPECT_EQ(next_data(ctx, out), "and back");
  sarvik_close(ctx, out);
  EXPECT_EQ(until_end(ctx, in).status, SARVIK_STATUS_CLOSED);
}

}  // namespace
}  // namespace sarvik::test
