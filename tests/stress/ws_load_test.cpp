// Many WebSocket clients, many messages each, every one checked: nothing lost, nothing changed,
// order kept. Full run (SARVIK_STRESS=full): 2,000 clients x 500 messages, once with Python
// websockets clients against the library's listener and once with the library's own clients.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "stress.h"

namespace sarvik::test {
namespace {

// The cap keeps the echo side from having more than 50 payloads of one connection in hand; the
// Python peer gets the same figure as its last argument.
constexpr long kWindow = 50;  // unanswered messages per connection; below the host queue's 100

TEST(WsLoad, PythonClientsAgainstTheListener) {
  long conns = scaled(2000, 100), count = scaled(500, 50);
  // The request leaves room for 256 descriptors beyond the connections, but 64 spare are enough to
  // go on. The short run of 100 connections asks for 356 and needs at least 164.
  ASSERT_GE(raise_fd_limit(conns + 256), conns + 64);
  Context ctx;
  std::uint16_t port = free_port();
  SarvikHandle listener = sarvik_listen_ws(ctx, loopback_address(port).c_str());
  ASSERT_EQ(wait_open(ctx, listener), SARVIK_STATUS_OPEN_IDLE);
  // Declared after ctx, so it is destroyed first: when an assertion below returns early, the echo
  // thread is still joined while its context exists.
  EchoHost echo(ctx, listener);

  Process load({kPython, peer_script("ws_load.py"), "ws://127.0.0.1:" + std::to_string(port) + "/",
                std::to_string(conns), std::to_string(count), std::to_string(kWindow)});
  auto connected = load.wait_line("CONNECTED ", 120s);
  ASSERT_TRUE(connected) << "the load peer did not get its connections";
  auto result = load.wait_line("", full_run() ? 900s : 120s);
  ASSERT_TRUE(result);
  EXPECT_TRUE(result->starts_with("OK ")) << *result;
  // Joining the echo thread first makes the count final. The short run without a sanitizer expects
  // 100 x 50 = 5,000 echoes.
  echo.stop();
  EXPECT_EQ(echo.echoed(), conns * count);
  std::printf("Python clients: %ld connections x %ld messages: %s\n", conns, count,
              result->c_str());
}

// The library on both sides, each side on its own context and host thread.
TEST(WsLoad, OwnClientsAgainstTheListener) {
  long conns = scaled(2000, 100), count = scaled(500, 100);
  // Both ends of each connection live in this process, so a connection costs two descriptors: 100
  // of them need at least 264 and ask for 456.
  ASSERT_GE(raise_fd_limit(2 * conns + 256), 2 * conns + 64);
  Context server_ctx;
  std::uint16_t port = free_port();
  SarvikHandle listener = sarvik_listen_ws(server_ctx, loopback_address(port).c_str());
  ASSERT_EQ(wait_open(server_ctx, listener), SARVIK_STATUS_OPEN_IDLE);
  EchoHost echo(server_ctx, listener);

  Context ctx;
  std::string url = "ws://127.0.0.1:" + std::to_string(port) + "/";
  struct Conn {
    SarvikHandle h;
    long sent = 0, received = 0;
  };
  std::vector<Conn> cs;
  // Opened in batches, so that the listener's backlog never overflows.
  for (long opened = 0; opened < conns;) {
    // 2,000 connections make ten batches of 200; 100 make a single batch. The next batch starts
    // after each handle of this one has opened.
    long batch = std::min(200L, conns - opened);
    for (long i = 0; i < batch; ++i) cs.push_back({sarvik_open_ws(ctx, url.c_str())});
    for (long i = opened; i < opened + batch; ++i) {
      ASSERT_EQ(wait_open(ctx, cs[i].h, 60s), SARVIK_STATUS_OPEN_IDLE) << slot(ctx, cs[i].h);
    }
    opened += batch;
  }

  auto start = Clock::now();
  auto deadline = start + (full_run() ? 900s : 120s);
  long done = 0;
  while (done < conns && Clock::now() < deadline) {
    bool busy = false;
    for (long c = 0; c < conns; ++c) {
      Conn& k = cs[c];
      if (k.received == count) continue;
      // Fills the window: with nothing answered yet, messages 0 to 49 go out, and each echo
      // received makes room for one more.
      while (k.sent < count && k.sent - k.received < kWindow) {
        std::string p = payload(c, k.sent++);
        // The counter has already moved on, so an odd value means an even message was just built:
        // message 0 leaves it at 1 and goes as text. Text payloads hold characters 32 to 126, so
        // c_str() loses nothing.
        if (k.sent % 2 == 1) {
          sarvik_send(ctx, k.h, p.c_str());
        } else {
          // Odd messages can contain zero bytes, so their length is passed explicitly.
          sarvik_send_binary(ctx, k.h, reinterpret_cast<const std::uint8_t*>(p.data()),
                             static_cast<std::uint32_t>(p.size()));
        }
        busy = true;
      }
      SarvikStatus s;
      while ((s = sarvik_update(ctx, k.h)) == SARVIK_STATUS_OPEN_HAS_DATA) {
        // Comparing with the payload of the next index catches loss, reordering and changed bytes
        // at once, since each payload starts with its connection and message number.
        ASSERT_EQ(slot(ctx, k.h), payload(c, k.received)) << "connection " << c;
        busy = true;
        if (++k.received == count) ++done;
      }
      // Running out of data must leave the connection idle; another status means it ended before
      // its echoes were complete.
      ASSERT_TRUE(s == SARVIK_STATUS_OPEN_IDLE || s == SARVIK_STATUS_OPEN_HAS_DATA)
          << "connection " << c << " ended: " << slot(ctx, k.h);
    }
    if (!busy) std::this_thread::sleep_for(std::chrono::microseconds(100));
  }
  double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  EXPECT_EQ(done, conns);
  long total = 0;
  for (const Conn& k : cs) total += k.received;
  EXPECT_EQ(total, conns * count);
  std::printf(
      "Own clients: %ld connections x %ld messages, %ld echoed in %.2f s (%.0f messages/s "
      "each way)\n",
      conns, count, total, seconds, total / seconds);
  for (const Conn& k : cs) sarvik_close(ctx, k.h);
}

}  // namespace
}  // namespace sarvik::test
