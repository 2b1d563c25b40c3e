// Closing never waits for the peer: the library writes its close frame (no code, no reason) and
// releases the connection, also when the peer never answers, on accepted connections and on
// clients alike.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/child.h"
#include "support/host.h"
#include "support/process.h"
#include "support/wire.h"

namespace {

using namespace sarvik::test;

constexpr int kPeers = 50;

// The peer saw our close frame, without code, and then the end of the connection.
void expect_closed_by_us(int fd) {
  Drained got = recv_to_end(fd, 5s);
  EXPECT_TRUE(got.eof || got.reset);
  auto frames = decode_server_frames(got.bytes);
  ASSERT_EQ(frames.frames.size(), 1u);
  EXPECT_EQ(frames.frames[0].opcode, kClose);
  EXPECT_EQ(frames.frames[0].payload, "");
}

TEST(WsClose, HostClosingAcceptedSocketsOfSilentPeersReleasesThem) {
  Context ctx;
  WsListener ws(ctx);
  int before = settled_fds();
  std::vector<std::pair<Socket, SarvikHandle>> peers;
  for (int i = 0; i < kPeers; ++i) {
    peers.push_back(ws.handshaken());
    ASSERT_TRUE(peers.back().first.valid());
    ASSERT_EQ(wait_open(ctx, peers.back().second), SARVIK_STATUS_OPEN_IDLE);
  }
  int open = settled_fds();
  EXPECT_EQ(open, before + 2 * kPeers);
  // The peers stay silent: they never answer the close frame and never end their side.
  for (auto& [s, h] : peers) sarvik_close(ctx, h);
  int after = settled_fds();
  std::printf("descriptors: %d before, %d with %d connections, %d after the host closed them\n",
              before, open, kPeers, after);
  EXPECT_EQ(after, before + kPeers) << "only the peers' own descriptors are left";
  for (auto& [s, h] : peers) expect_closed_by_us(s.fd());
}

TEST(WsClose, HostClosingClientsOfASilentServerReleasesThem) {
  Context ctx;
  Socket listener = listen_loopback(Family::V4, kPeers);
  std::string url = "ws://127.0.0.1:" + std::to_string(local_port(listener.fd())) + "/";
  int before = settled_fds();
  std::vector<std::pair<Socket, SarvikHandle>> peers;
  for (int i = 0; i < kPeers; ++i) {
    SarvikHandle h = sarvik_open_ws(ctx, url.c_str());
    Socket s = accept_within(listener.fd());
    ASSERT_TRUE(s.valid());
    std::string head =
        recv_until(s.fd(), [](const std::string& g) { return head_end(g) != std::string::npos; });
    ASSERT_TRUE(send_all(s.fd(),
                         "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\n"
                         "Connection: Upgrade\r\nSec-WebSocket-Accept: " +
                             ws_accept(ws_key(head)) + "\r\n\r\n"));
    ASSERT_EQ(wait_open(ctx, h), SARVIK_STATUS_OPEN_IDLE);
    peers.emplace_back(std::move(s), h);
  }
  int open = settled_fds();
  for (auto& [s, h] : peers) sarvik_close(ctx, h);
  int after = settled_fds();
  std::printf("descriptors: %d before, %d with %d clients, %d after the host closed them\n", before,
              open, kPeers, after);
  EXPECT_EQ(after, before + kPeers);
  for (auto& [s, h] : peers) {
    Drained got = recv_to_end(s.fd(), 5s);
    EXPECT_TRUE(got.eof || got.reset);
    auto frames = decode_server_frames(got.bytes);
    ASSERT_EQ(frames.frames.size(), 1u);
    EXPECT_EQ(frames.frames[0].opcode, kClose);
    EXPECT_TRUE(frames.frames[0].masked) << "a client masks every frame";
    EXPECT_EQ(frames.frames[0].payload, "");
  }
}

}  // namespace
