// A host that stops polling a TCP socket pushes back on its peer: the library stops reading once
// a few MiB wait for the host, so the peer's writes stall in TCP flow control instead of the
// library buffering everything it sends. Writes from the host still go out meanwhile, and once
// the host polls again every byte arrives, in order. Client and accepted connections alike,
// against a raw non-blocking peer.

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstdio>
#include <string>
#include <thread>

#include "context/channels.h"
#include "support/child.h"
#include "support/host.h"
#include "support/process.h"

namespace {

using namespace sarvik::test;

// What the peer may get into the pipe before it stalls: the library's high mark, one read past
// it, and the two kernels' buffers on loopback (a few MiB each when autotuned). Without
// backpressure the peer is never stopped, up to kFloodCap.
constexpr std::size_t kStallBound = sarvik::kHostBacklogHigh + (32u << 20);
constexpr std::size_t kFloodCap = 256u << 20;
// How long the peer's writes must make no progress to count as stalled.
constexpr auto kStallQuiet = 500ms;

char pattern(std::size_t i) { return static_cast<char>(i % 251); }

// Writes the pattern without blocking until the stream takes nothing for kStallQuiet (or the
// cap); returns how many bytes went in.
std::size_t flood_until_stalled(int fd, std::size_t from) {
  char buf[65536];
  std::size_t sent = from;
  while (sent < kFloodCap) {
    for (std::size_t k = 0; k < sizeof buf; ++k) buf[k] = pattern(sent + k);
    ssize_t n = ::send(fd, buf, sizeof buf, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      sent += static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) break;
    pollfd p{fd, POLLOUT, 0};
    if (::poll(&p, 1, static_cast<int>(kStallQuiet.count())) == 0) break;
  }
  return sent - from;
}

// Writes the pattern from `from` up to `to`, blocking.
void write_pattern(int fd, std::size_t from, std::size_t to) {
  std::string buf;
  while (from < to) {
    std::size_t n = std::min<std::size_t>(65536, to - from);
    buf.resize(n);
    for (std::size_t k = 0; k < n; ++k) buf[k] = pattern(from + k);
    if (!send_all(fd, buf)) return;
    from += n;
  }
}

// Polls `h` until `total` bytes have arrived; false at the first byte out of pattern.
bool drain_checked(::SarvikContext* ctx, SarvikHandle h, std::size_t total, std::size_t* got) {
  *got = 0;
  auto deadline = Clock::now() + 60s;
  while (*got < total && Clock::now() < deadline) {
    SarvikStatus s = next_event(ctx, h, 5s);
    if (s != SARVIK_STATUS_OPEN_HAS_DATA) return false;
    std::string chunk = slot(ctx, h);
    for (char c : chunk) {
      if (c != pattern((*got)++)) return false;
    }
  }
  return *got == total;
}

struct Connection {
  Socket listener;  // the raw listener of a client connection
  Socket peer;
  SarvikHandle h = SARVIK_INVALID_HANDLE;
};

Connection client_connection(::SarvikContext* ctx) {
  Connection c;
  c.listener = listen_loopback();
  SarvikHandle h = sarvik_open_tcp(ctx, loopback_address(local_port(c.listener.fd())).c_str());
  c.peer = accept_within(c.listener.fd());
  if (wait_open(ctx, h) == SARVIK_STATUS_OPEN_IDLE) c.h = h;
  return c;
}

Connection accepted_connection(::SarvikContext* ctx) {
  Connection c;
  std::uint16_t port = free_port();
  SarvikHandle l = sarvik_listen_tcp(ctx, loopback_address(port).c_str());
  if (wait_open(ctx, l) != SARVIK_STATUS_OPEN_IDLE) return c;
  c.peer = connect_to(port);
  SarvikHandle h = next_client(ctx, l);
  if (h != SARVIK_INVALID_HANDLE && wait_open(ctx, h) == SARVIK_STATUS_OPEN_IDLE) c.h = h;
  return c;
}

struct Case {
  const char* kind;
  Connection (*open)(::SarvikContext*);
};

TEST(TcpBackpressure, SlowHostStallsThePeerAndLosesNothing) {
  for (Case c : {Case{"client", client_connection}, Case{"accepted", accepted_connection}}) {
    SCOPED_TRACE(c.kind);
    Context ctx;
    Connection conn = c.open(ctx);
    ASSERT_NE(conn.h, SARVIK_INVALID_HANDLE);
    ASSERT_TRUE(conn.peer.valid());

    // The host does not poll: the peer gets only so far.
    std::size_t stalled = flood_until_stalled(conn.peer.fd(), 0);
    std::printf("%s: the peer wrote %.1f MiB before it stalled\n", c.kind,
                static_cast<double>(stalled) / (1 << 20));
    EXPECT_LT(stalled, kStallBound) << "the library kept reading for a host that did not poll";
    EXPECT_GT(stalled, sarvik::kHostBacklogHigh);

    // Reading paused, writing did not.
    sarvik_send(ctx, conn.h, "still writing");
    EXPECT_EQ(recv_until(conn.peer.fd(), [](const std::string& b) { return b.size() >= 13; }),
              "still writing");

    // The host polls again: the stalled bytes and as much again arrive whole and in order, the
    // library reading on after each pause, then the end.
    std::size_t total = 2 * stalled + (8u << 20);
    std::thread writer([&] {
      write_pattern(conn.peer.fd(), stalled, total);
      conn.peer.shutdown_write();
    });
    std::size_t got = 0;
    EXPECT_TRUE(drain_checked(ctx, conn.h, total, &got)) << got << " of " << total;
    EXPECT_EQ(next_event(ctx, conn.h), SARVIK_STATUS_CLOSED);
    writer.join();
  }
}

}  // namespace
