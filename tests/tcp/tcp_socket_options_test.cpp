// The descriptors behind TCP sockets: non-blocking, close-on-exec (a host that starts programs
// must not leak its connections into them), address reuse on listeners only, and all of them
// released at shutdown.

#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <cstdlib>

#include "tcp_test_util.h"

namespace {

using namespace sarvik::test;

std::uint16_t local_port(const sockaddr_storage& ss) {
  if (ss.ss_family == AF_INET) return ntohs(reinterpret_cast<const sockaddr_in*>(&ss)->sin_port);
  if (ss.ss_family == AF_INET6) {
    return ntohs(reinterpret_cast<const sockaddr_in6*>(&ss)->sin6_port);
  }
  return 0;
}

// This process's TCP descriptors whose local or peer port is `port`.
std::vector<int> sockets_on(std::uint16_t port) {
  std::vector<int> out;
  DIR* dir = opendir("/proc/self/fd");
  if (dir == nullptr) return out;
  while (dirent* e = readdir(dir)) {
    int fd = std::atoi(e->d_name);
    if (e->d_name[0] == '.' || fd == dirfd(dir)) continue;
    sockaddr_storage local{}, peer{};
    socklen_t ll = sizeof local, pl = sizeof peer;
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&local), &ll) != 0) continue;
    bool has_peer = getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &pl) == 0;
    if (local_port(local) == port || (has_peer && local_port(peer) == port)) out.push_back(fd);
  }
  closedir(dir);
  return out;
}

int int_option(int fd, int level, int name) {
  int v = -1;
  socklen_t len = sizeof v;
  getsockopt(fd, level, name, &v, &len);
  return v;
}

using TcpSocketOptions = FamilyTest;

TEST_P(TcpSocketOptions, ListenerClientAndAcceptedAreNonBlockingAndCloseOnExec) {
  std::uint16_t port = free_port(family());
  SarvikHandle l = sarvik_listen_tcp(ctx, loopback_address(port, family()).c_str());
  ASSERT_EQ(poll_until(ctx, l, SARVIK_STATUS_OPEN_IDLE), SARVIK_STATUS_OPEN_IDLE);
  SarvikHandle c = sarvik_open_tcp(ctx, loopback_address(port, family()).c_str());
  ASSERT_EQ(poll_until(ctx, c, SARVIK_STATUS_OPEN_IDLE), SARVIK_STATUS_OPEN_IDLE);
  ASSERT_EQ(poll_until(ctx, l, SARVIK_STATUS_OPEN_NEW_CLIENT), SARVIK_STATUS_OPEN_NEW_CLIENT);

  std::vector<int> fds = sockets_on(port);
  ASSERT_EQ(fds.size(), 3u);  // listener, client, accepted
  int listeners = 0;
  for (int fd : fds) {
    SCOPED_TRACE("descriptor " + std::to_string(fd));
    EXPECT_TRUE(fcntl(fd, F_GETFD) & FD_CLOEXEC);
    EXPECT_TRUE(fcntl(fd, F_GETFL) & O_NONBLOCK);
    EXPECT_EQ(int_option(fd, IPPROTO_TCP, TCP_NODELAY), 0);
    bool listening = int_option(fd, SOL_SOCKET, SO_ACCEPTCONN) == 1;
    listeners += listening;
    // An accepted socket inherits the listener's options; the client has none set.
    if (listening) EXPECT_EQ(int_option(fd, SOL_SOCKET, SO_REUSEADDR), 1);
    sockaddr_storage local{};
    socklen_t len = sizeof local;
    getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len);
    if (local_port(local) != port) EXPECT_EQ(int_option(fd, SOL_SOCKET, SO_REUSEADDR), 0);
  }
  EXPECT_EQ(listeners, 1);

  sarvik_shutdown(ctx);
  ctx = sarvik_init();  // for TearDown
  EXPECT_TRUE(sockets_on(port).empty());
}

INSTANTIATE_TEST_SUITE_P(Loopback, TcpSocketOptions, ::testing::Values(Family::V4, Family::V6),
                         family_name);

}  // namespace
