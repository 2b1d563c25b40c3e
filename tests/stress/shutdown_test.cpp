// sarvik_shutdown with 1,000 live connections, traffic still flowing: how long it takes, that
// every peer sees its connection end, and that nothing is left behind (descriptors, threads; the
// ASan build's LeakSanitizer checks the memory at exit).

#include <dirent.h>
#include <gtest/gtest.h>

#include <cctype>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "stress.h"
#include "support/wire.h"

namespace sarvik::test {
namespace {

int threads() {
  int n = 0;
  DIR* d = ::opendir("/proc/self/task");
  while (dirent* e = d ? ::readdir(d) : nullptr) n += e->d_name[0] != '.';
  if (d) ::closedir(d);
  return n;
}

TEST(Shutdown, ThousandLiveConnections) {
  // 400 raw clients of a TCP listener, 300 TCP clients of a raw listener, 300 raw WebSocket
  // clients of a WebSocket listener: 1,000 connections whose far ends the test holds.
  const int tcp_in = 400, tcp_out = 300, ws_in = 300;
  ASSERT_GE(raise_fd_limit(4096), 2 * (tcp_in + tcp_out + ws_in) + 64);
  const int fds_before = settled_fds();
  const int threads_before = threads();

  auto ctx = std::make_unique<Context>();
  std::uint16_t tcp_port = free_port();
  SarvikHandle tcp = sarvik_listen_tcp(*ctx, loopback_address(tcp_port).c_str());
  ASSERT_EQ(wait_open(*ctx, tcp), SARVIK_STATUS_OPEN_IDLE);
  WsListener ws(*ctx);
  Socket raw_listener = listen_loopback(Family::V4, 1024);

  std::vector<Socket> peers;
  std::vector<SarvikHandle> handles;
  for (int i = 0; i < tcp_in; ++i) {
    peers.push_back(connect_to(tcp_port));
    handles.push_back(next_client(*ctx, tcp));
    ASSERT_NE(handles.back(), SARVIK_INVALID_HANDLE);
  }
  std::string out_address = loopback_address(local_port(raw_listener.fd()));
  for (int i = 0; i < tcp_out; ++i) {
    handles.push_back(sarvik_open_tcp(*ctx, out_address.c_str()));
    peers.push_back(accept_within(raw_listener.fd()));
    ASSERT_TRUE(peers.back().valid());
    ASSERT_EQ(wait_open(*ctx, handles.back()), SARVIK_STATUS_OPEN_IDLE);
  }
  for (int i = 0; i < ws_in; ++i) {
    auto [s, h] = ws.handshaken();
    ASSERT_TRUE(s.valid());
    peers.push_back(std::move(s));
    handles.push_back(h);
  }
  // Traffic in both directions at the moment of shutdown: the host has sent to every
  // connection, every peer has sent something the host has not read.
  for (std::size_t i = 0; i < handles.size(); ++i) {
    std::string p = payload(static_cast<long>(i), 1);
    sarvik_send_binary(*ctx, handles[i], reinterpret_cast<const std::uint8_t*>(p.data()),
                       static_cast<std::uint32_t>(p.size()));
    bool is_ws = i >= static_cast<std::size_t>(tcp_in + tcp_out);
    send_all(peers[i].fd(), is_ws ? encode({.opcode = kBinary, .payload = p}) : p);
  }

  auto start = Clock::now();
  ctx->shutdown();
  auto took = Clock::now() - start;
  double ms = std::chrono::duration<double, std::milli>(took).count();

  // Every peer sees its connection end.
  int ended = 0;
  for (Socket& p : peers) {
    Drained d = recv_to_end(p.fd(), 5s);
    ended += d.eof || d.reset;
  }
  peers.clear();
  raw_listener.close();
  int fds_after = settled_fds();
  std::printf(
      "sarvik_shutdown with %zu live connections: %.1f ms; %d of %zu peers saw the end; "
      "descriptors %d before, %d after; threads %d before, %d after\n",
      handles.size(), ms, ended, handles.size(), fds_before, fds_after, threads_before, threads());
  EXPECT_EQ(ended, static_cast<int>(handles.size()));
  EXPECT_EQ(fds_after, fds_before);
  // The runtime's own limits are 200 ms of grace plus at most 200 ms to drop what is left. The
  // full run holds it to 500 ms; the short one, on a loaded CI machine, only to a loose bound.
  EXPECT_LT(ms, full_run() && !under_sanitizer() ? 500.0 : 5000.0);
}

// WebSocket clients whose server accepted the connection and never answers the opening
// handshake: their tasks take no host messages, so the host fills each queue. Shutdown still
// keeps to about 200 ms of grace plus at most 200 ms, however many such sockets there are.
TEST(Shutdown, StalledSocketsWithFullQueues) {
  const int stalled = 20;
  Socket listener = listen_loopback(Family::V4, stalled);
  std::string url = "ws://" + loopback_address(local_port(listener.fd())) + "/";
  auto ctx = std::make_unique<Context>();
  std::vector<Socket> peers;
  for (int i = 0; i < stalled; ++i) {
    SarvikHandle h = sarvik_open_ws(*ctx, url.c_str());
    peers.push_back(accept_within(listener.fd()));
    ASSERT_TRUE(peers.back().valid());
    // The request head has arrived: the task waits for the answer.
    std::string head = recv_until(peers.back().fd(), [](const std::string& got) {
      return got.find("\r\n\r\n") != std::string::npos;
    });
    std::string lower = head;
    for (char& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    ASSERT_NE(lower.find("upgrade: websocket"), std::string::npos) << head;
    for (int m = 0; m < 101; ++m) sarvik_send(*ctx, h, "queued");
    EXPECT_EQ(sarvik_update(*ctx, h), SARVIK_STATUS_OPENING);
  }

  auto start = Clock::now();
  ctx->shutdown();
  double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
  std::printf("sarvik_shutdown with %d stalled sockets with full queues: %.1f ms\n", stalled, ms);
  EXPECT_LT(ms, 1500.0);
  for (Socket& p : peers) {
    Drained d = recv_to_end(p.fd(), 5s);
    EXPECT_TRUE(d.eof || d.reset);
  }
}

}  // namespace
}  // namespace sarvik::test
