// sarvik_open_tcp_ex / sarvik_listen_tcp_ex against raw POSIX peers: bad options open nothing,
// connect and idle time limits, TCP_NODELAY.

#include <dirent.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <cstring>

#include "tcp_test_util.h"

namespace {

using namespace sarvik::test;
using namespace std::chrono_literals;

std::string local_address(::SarvikContext* ctx, SarvikHandle h) {
  char buf[64];
  uint32_t n = sarvik_get_local_address(ctx, h, reinterpret_cast<uint8_t*>(buf), sizeof buf);
  return std::string(buf, std::min<uint32_t>(n, sizeof buf));
}

// The library runs in this process: its descriptor for a connection is the one whose local end
// has the port the socket reports. -1 when there is none.
// A TCP client of the library opened with `options`, and the raw peer that accepted it; the
// handle is invalid when the connection did not come up.
std::pair<Socket, SarvikHandle> connect_with(::SarvikContext* ctx, const char* options) {
  Socket listener = listen_loopback();
  SarvikHandle h =
      sarvik_open_tcp_ex(ctx, loopback_address(local_port(listener.fd())).c_str(), options);
  Socket peer = accept_within(listener.fd());
  if (!peer.valid() || poll_until(ctx, h, SARVIK_STATUS_OPEN_IDLE) != SARVIK_STATUS_OPEN_IDLE) {
    return {Socket(), SARVIK_INVALID_HANDLE};
  }
  return {std::move(peer), h};
}

int library_fd_with_local_port(std::uint16_t port, int not_this) {
  DIR* dir = ::opendir("/proc/self/fd");
  if (dir == nullptr) return -1;
  int found = -1;
  while (dirent* e = ::readdir(dir)) {
    int fd = std::atoi(e->d_name);
    if (fd <= 2 || fd == not_this || fd == ::dirfd(dir)) continue;
    if (local_port(fd) == port) {
      int type = 0;
      socklen_t len = sizeof type;
      if (::getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &len) == 0 && type == SOCK_STREAM) {
        found = fd;
        break;
      }
    }
  }
  ::closedir(dir);
  return found;
}

int nodelay_of(int fd) {
  int v = -1;
  socklen_t len = sizeof v;
  if (::getsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &v, &len) != 0) return -1;
  return v;
}

TEST_F(ContextTest, BadOptionsOpenNothing) {
  Socket listener = listen_loopback(Family::V4);
  std::string address = loopback_address(local_port(listener.fd()));
  struct Case {
    const char* options;
    const char* error;
  };
  const Case cases[] = {
      {"bogus=1", "Invalid option: bogus"},
      {"nodelay=yes", "Invalid option: nodelay=yes"},
      {"connect_timeout_ms=soon", "Invalid option: connect_timeout_ms=soon"},
      {"index=index.html", "Invalid option: index"},  // a static server's key
  };
  for (const Case& c : cases) {
    SarvikHandle h = sarvik_open_tcp_ex(ctx, address.c_str(), c.options);
    ASSERT_EQ(poll_until(ctx, h, SARVIK_STATUS_ERROR), SARVIK_STATUS_ERROR) << c.options;
    EXPECT_EQ(slot(ctx, h), c.error);
    EXPECT_EQ(sarvik_get_error_kind(ctx, h), SARVIK_ERROR_URL);
    EXPECT_EQ(sarvik_get_local_address(ctx, h, nullptr, 0), 0u);
    sarvik_close(ctx, h);
  }
  SarvikHandle l = sarvik_listen_tcp_ex(ctx, "127.0.0.1:0", "connect_timeout_ms=5");
  ASSERT_EQ(poll_until(ctx, l, SARVIK_STATUS_ERROR), SARVIK_STATUS_ERROR);
  EXPECT_EQ(slot(ctx, l), "Invalid option: connect_timeout_ms");

  // None of them connected: the first connection the listener gets is a good socket's.
  SarvikHandle good = sarvik_open_tcp_ex(ctx, address.c_str(), "");
  Socket first = accept_within(listener.fd());
  ASSERT_TRUE(first.valid());
  ASSERT_EQ(poll_until(ctx, good, SARVIK_STATUS_OPEN_IDLE), SARVIK_STATUS_OPEN_IDLE);
  EXPECT_EQ(local_port(listener.fd()), local_port(first.fd()));
  std::string mine = local_address(ctx, good);
  sarvik_send(ctx, good, "from the good one");
  EXPECT_EQ(recv_exactly(first.fd(), 17), "from the good one") << mine;
  EXPECT_FALSE(wait_readable(listener.fd(), 0ms));
}

TEST_F(ContextTest, ConnectTimeoutEndsAnUnansweredConnect) {
  FullListener full(Family::V4);  // SYNs to it go unanswered
  SarvikHandle h =
      sarvik_open_tcp_ex(ctx, loopback_address(full.port()).c_str(), "connect_timeout_ms=200");
  Ending r = until_end(ctx, h);
  EXPECT_EQ(r.status, SARVIK_STATUS_ERROR);
  EXPECT_EQ(r.text, "Timed out");
  EXPECT_EQ(sarvik_get_error_kind(ctx, h), SARVIK_ERROR_TIMEOUT);
  EXPECT_FALSE(r.saw_open);

  // A limit that is not reached changes nothing.
  auto [peer, ok] = connect_with(ctx, "connect_timeout_ms=5000");
  EXPECT_NE(ok, SARVIK_INVALID_HANDLE);
}

TEST_F(ContextTest, IdleTimeoutEndsASilentConnectionAndTrafficKeepsItOpen) {
  auto [peer, h] = connect_with(ctx, "idle_timeout_ms=600");
  ASSERT_NE(h, SARVIK_INVALID_HANDLE);

  // Bytes every 100 ms, each way in turn, for a second: never idle for 600 ms.
  auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < 10; ++i) {
    if (i % 2 == 0) {
      ASSERT_TRUE(send_all(peer.fd(), "p"));
      ASSERT_EQ(poll_until(ctx, h, SARVIK_STATUS_OPEN_HAS_DATA), SARVIK_STATUS_OPEN_HAS_DATA);
    } else {
      sarvik_send(ctx, h, "h");
      ASSERT_EQ(recv_exactly(peer.fd(), 1), "h");
    }
    std::this_thread::sleep_for(100ms);  // pacing the traffic, not waiting for an event
    ASSERT_NE(sarvik_update(ctx, h), SARVIK_STATUS_ERROR) << i;
  }
  ASSERT_GE(std::chrono::steady_clock::now() - start, 900ms);

  // Then silence: the host gets "Timed out", the peer sees the connection end.
  Ending r = until_end(ctx, h);
  EXPECT_EQ(r.status, SARVIK_STATUS_ERROR);
  EXPECT_EQ(r.text, "Timed out");
  EXPECT_EQ(sarvik_get_error_kind(ctx, h), SARVIK_ERROR_TIMEOUT);
  bool eof = false;
  recv_to_end(peer.fd(), &eof);
  EXPECT_TRUE(eof);
}

TEST_F(ContextTest, IdleTimeoutWaitsForASlowHost) {
  auto [peer, h] = connect_with(ctx, "idle_timeout_ms=500");
  ASSERT_NE(h, SARVIK_INVALID_HANDLE);
  ASSERT_TRUE(send_all(peer.fd(), "waiting"));
  // The host looks away for three limits; the bytes it has not taken keep the connection open,
  // and the limit counts again from when it takes them.
  std::this_thread::sleep_for(1500ms);
  ASSERT_EQ(sarvik_update(ctx, h), SARVIK_STATUS_OPEN_HAS_DATA);
  EXPECT_EQ(slot(ctx, h), "waiting");
  // Still open: what the peer sends now arrives, and only a silence after it ends the socket.
  ASSERT_TRUE(send_all(peer.fd(), "more"));
  Ending r = until_end(ctx, h);
  EXPECT_EQ(r.joined(), "more");
  EXPECT_EQ(r.text, "Timed out");
}

TEST_F(ContextTest, ListenerOptionsReachEveryAcceptedClient) {
  SarvikHandle l = sarvik_listen_tcp_ex(ctx, "127.0.0.1:0", "idle_timeout_ms=200\nnodelay=on");
  ASSERT_EQ(poll_until(ctx, l, SARVIK_STATUS_OPEN_IDLE), SARVIK_STATUS_OPEN_IDLE);
  std::string bound = local_address(ctx, l);
  auto port = static_cast<std::uint16_t>(std::stoi(bound.substr(bound.rfind(':') + 1)));
  Socket peer = connect_to(port);
  ASSERT_TRUE(peer.valid());
  ASSERT_EQ(poll_until(ctx, l, SARVIK_STATUS_OPEN_NEW_CLIENT), SARVIK_STATUS_OPEN_NEW_CLIENT);
  SarvikHandle client = sarvik_get_connected_client_handle(ctx, l);
  ASSERT_EQ(poll_until(ctx, client, SARVIK_STATUS_OPEN_IDLE), SARVIK_STATUS_OPEN_IDLE);
  // The accepted descriptor is the library's one with the listener's port, other than the
  // listener itself and our own end (whose local port differs).
  int listening = library_fd_with_local_port(port, -1);
  int accepted = library_fd_with_local_port(port, listening);
  ASSERT_GE(accepted, 0);
  EXPECT_EQ(nodelay_of(accepted), 1);
  Ending r = until_end(ctx, client);
  EXPECT_EQ(r.text, "Timed out");
  bool eof = false;
  recv_to_end(peer.fd(), &eof);
  EXPECT_TRUE(eof);
  // The listener itself goes on.
  EXPECT_EQ(sarvik_update(ctx, l), SARVIK_STATUS_OPEN_IDLE);
}

TEST_F(ContextTest, NodelayOnlyWhenAsked) {
  Socket listener = listen_loopback(Family::V4);
  std::string address = loopback_address(local_port(listener.fd()));
  for (const char* options : {"nodelay=on", "", "nodelay=off"}) {
    SarvikHandle h = sarvik_open_tcp_ex(ctx, address.c_str(), options);
    Socket peer = accept_within(listener.fd());
    ASSERT_TRUE(peer.valid());
    ASSERT_EQ(poll_until(ctx, h, SARVIK_STATUS_OPEN_IDLE), SARVIK_STATUS_OPEN_IDLE);
    std::string mine = local_address(ctx, h);
    int fd = library_fd_with_local_port(
        static_cast<std::uint16_t>(std::stoi(mine.substr(mine.rfind(':') + 1))), -1);
    ASSERT_GE(fd, 0) << options;
    EXPECT_EQ(nodelay_of(fd), std::string(options) == "nodelay=on" ? 1 : 0) << options;
    sarvik_close(ctx, h);
  }
}

}  // namespace
