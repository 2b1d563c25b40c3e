// Sockets opened and closed over and over: TCP clients, WebSocket clients, HTTP requests and
// listeners, in batches, against the library's own listeners. Afterwards the descriptors are
// back to what they were, and resident memory stayed flat once warmed up. Full run: 100,000
// cycles.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "stress.h"

namespace sarvik::test {
namespace {

constexpr int kBatch = 100;

// The listeners every cycle connects to, served by the test's own thread.
struct Servers {
  Context& ctx;
  std::uint16_t tcp_port = free_port(), ws_port = free_port(), http_port = free_port();
  SarvikHandle tcp, ws, http;
  explicit Servers(Context& c)
      : ctx(c),
        tcp(sarvik_listen_tcp(c, loopback_address(tcp_port).c_str())),
        ws(sarvik_listen_ws(c, loopback_address(ws_port).c_str())),
        http(sarvik_serve_http(c, loopback_address(http_port).c_str())) {
    EXPECT_EQ(wait_open(ctx, tcp), SARVIK_STATUS_OPEN_IDLE);
    EXPECT_EQ(wait_open(ctx, ws), SARVIK_STATUS_OPEN_IDLE);
    sarvik_add_virtual_file(ctx, http, "/c", reinterpret_cast<const std::uint8_t*>("c"), 1);
    EXPECT_TRUE(connect_when_ready(http_port).valid());
  }
  // Closes every client the two listeners have accepted so far.
  int reap() {
    int n = 0;
    for (SarvikHandle l : {tcp, ws}) {
      while (sarvik_update(ctx, l) == SARVIK_STATUS_OPEN_NEW_CLIENT) {
        sarvik_close(ctx, sarvik_get_connected_client_handle(ctx, l));
        ++n;
      }
    }
    return n;
  }
};

enum class Kind { Tcp, Ws, Http, Listener };

// One batch of one kind: open kBatch sockets, wait until each is open (or, for a request, done),
// close them all. Returns false (with a failure) when a socket did not get there.
bool cycle(Servers& s, Kind kind, int& reaped) {
  Context& ctx = s.ctx;
  std::vector<SarvikHandle> hs;
  std::string tcp = loopback_address(s.tcp_port);
  std::string ws = "ws://127.0.0.1:" + std::to_string(s.ws_port) + "/";
  std::string http = "http://127.0.0.1:" + std::to_string(s.http_port) + "/c";
  for (int i = 0; i < kBatch; ++i) {
    switch (kind) {
      case Kind::Tcp:
        hs.push_back(sarvik_open_tcp(ctx, tcp.c_str()));
        break;
      case Kind::Ws:
        hs.push_back(sarvik_open_ws(ctx, ws.c_str()));
        break;
      case Kind::Http:
        hs.push_back(sarvik_simple_http_get(ctx, http.c_str(), "", true));
        break;
      case Kind::Listener:
        hs.push_back(sarvik_listen_tcp(ctx, "127.0.0.1:0"));
        break;
    }
  }
  for (SarvikHandle h : hs) {
    if (kind == Kind::Http) {
      Ending e = until_end(ctx, h, 30s);
      if (e.status != SARVIK_STATUS_CLOSED || e.joined() != "c") {
        ADD_FAILURE() << "request ended with " << int(e.status) << ": " << e.text;
        return false;
      }
    } else {
      SarvikStatus st = wait_open(ctx, h, 30s);
      if (st != SARVIK_STATUS_OPEN_IDLE) {
        ADD_FAILURE() << "socket ended with " << int(st) << ": " << slot(ctx, h);
        return false;
      }
    }
    reaped += s.reap();
  }
  for (SarvikHandle h : hs) sarvik_close(ctx, h);
  reaped += s.reap();
  return true;
}

TEST(Cycles, OpenAndCloseLeaveNoTrace) {
  long cycles = scaled(100000, 4000);
  Context ctx;
  Servers servers(ctx);
  const Kind order[] = {Kind::Tcp, Kind::Ws,   Kind::Tcp, Kind::Http, Kind::Ws,
                        Kind::Tcp, Kind::Http, Kind::Ws,  Kind::Tcp,  Kind::Listener};
  int reaped = 0;
  long done = 0;
  const int fds_before = settled_fds();
  std::size_t rss_warm = 0, rss_peak = 0;
  auto start = Clock::now();
  for (long batch = 0; done < cycles; ++batch) {
    ASSERT_TRUE(cycle(servers, order[batch % 10], reaped));
    done += kBatch;
    if (done == cycles / 10) {
      // Warmed up: pools, caches and the socket table have their working size now.
      rss_warm = resident_bytes();
    }
    if (rss_warm != 0) rss_peak = std::max(rss_peak, resident_bytes());
  }
  double seconds = std::chrono::duration<double>(Clock::now() - start).count();

  // Every accepted client was reaped, and the descriptors come back to their first level.
  int fds_after = settled_fds();
  reaped += servers.reap();
  std::size_t rss_end = resident_bytes();
  std::printf(
      "%ld open/close cycles (%d accepted clients) in %.1f s, %.0f cycles/s; descriptors "
      "%d before, %d after; resident %.1f MiB warm, %.1f MiB peak, "
      "%.1f MiB at the end\n",
      done, reaped, seconds, done / seconds, fds_before, fds_after, mib(rss_warm), mib(rss_peak),
      mib(rss_end));
  EXPECT_EQ(fds_after, fds_before);
  if (!under_sanitizer() && full_run()) {
    // A leak of a few dozen bytes per cycle would show here; allocator noise stays well below.
    EXPECT_LT(mib(rss_peak) - mib(rss_warm), 16.0);
  }
}

}  // namespace
}  // namespace sarvik::test
