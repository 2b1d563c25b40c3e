// A peer that stops reading: the library's write to it waits for as long as the peer likes, and
// meanwhile every other connection of the context must go on as before. Each case stalls one
// connection until its kernel buffers are full, then runs round trips on another connection,
// then lets the stalled peer read and checks that it gets everything, in order.

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "support/child.h"
#include "support/host.h"
#include "support/process.h"
#include "support/wire.h"

namespace {

using namespace sarvik::test;

constexpr std::size_t kChunk = 64 * 1024;
constexpr int kChunks = 100;  // as many as the host queue takes: none is dropped
constexpr int kRoundTrips = 200;

// Chunk i: its index in the first 4 bytes, then a pattern that shifts with i.
std::string chunk(int i) {
  std::string s(kChunk, '\0');
  for (std::size_t k = 0; k < s.size(); ++k) s[k] = static_cast<char>((k * 7 + i) & 0xff);
  for (int b = 0; b < 4; ++b) s[b] = static_cast<char>((i >> (8 * b)) & 0xff);
  return s;
}

std::string all_chunks() {
  std::string all;
  for (int i = 0; i < kChunks; ++i) all += chunk(i);
  return all;
}

// Bytes waiting unread in a socket's receive queue.
int unread(int fd) {
  int n = 0;
  ::ioctl(fd, FIONREAD, &n);
  return n;
}

struct Latency {
  std::vector<double> ms;
  void add(Clock::duration d) {
    ms.push_back(std::chrono::duration<double, std::milli>(d).count());
  }
  std::string summary() {
    std::sort(ms.begin(), ms.end());
    if (ms.empty()) return "none";
    char buf[96];
    std::snprintf(buf, sizeof buf, "%zu round trips, median %.3f ms, max %.3f ms", ms.size(),
                  ms[ms.size() / 2], ms.back());
    return buf;
  }
};

// next_event without its 1 ms naps, so that the round trips measure the library, not the poll.
SarvikStatus spin_event(::SarvikContext* ctx, SarvikHandle h) {
  auto deadline = Clock::now() + 10s;
  SarvikStatus s;
  while ((s = sarvik_update(ctx, h)) == SARVIK_STATUS_OPEN_IDLE && Clock::now() < deadline) {
    std::this_thread::yield();
  }
  return s;
}

// Waits until the stalled peer's receive queue stops growing: the library's write is blocked.
void wait_stalled(int fd) {
  int last = -1;
  for (auto deadline = Clock::now() + 5s; Clock::now() < deadline;) {
    std::this_thread::sleep_for(10ms);
    int now = unread(fd);
    if (now > 0 && now == last) return;
    last = now;
  }
  ADD_FAILURE() << "the stalled peer's queue never filled";
}

// Round trips on `hb`: the host sends "ping N", `answer(ping)` checks that the peer got it and
// sends "pong" back (false when it could not: the failure is recorded), and the host reads that.
template <class Answer>
Latency round_trips(::SarvikContext* ctx, SarvikHandle hb, Answer answer) {
  Latency rtt;
  for (int i = 0; i < kRoundTrips; ++i) {
    std::string ping = "ping " + std::to_string(i);
    auto start = Clock::now();
    sarvik_send(ctx, hb, ping.c_str());
    if (!answer(ping)) break;
    EXPECT_EQ(spin_event(ctx, hb), SARVIK_STATUS_OPEN_HAS_DATA);
    EXPECT_EQ(slot(ctx, hb), "pong");
    rtt.add(Clock::now() - start);
  }
  return rtt;
}

// Round trips on the other connection with the stalled peer `ha` idle, then with the library's
// writes to it stuck behind kChunks chunks; prints both.
template <class Answer>
void measure_beside_a_stalled_peer(const char* what, ::SarvikContext* ctx, SarvikHandle ha,
                                   int stalled_fd, SarvikHandle hb, Answer answer) {
  Latency idle = round_trips(ctx, hb, answer);
  for (int i = 0; i < kChunks; ++i) {
    std::string c = chunk(i);
    sarvik_send_binary(ctx, ha, reinterpret_cast<const std::uint8_t*>(c.data()),
                       static_cast<std::uint32_t>(c.size()));
  }
  wait_stalled(stalled_fd);
  Latency rtt = round_trips(ctx, hb, answer);
  std::printf("%s, no peer stalled: %s\n", what, idle.summary().c_str());
  std::printf("%s, one peer stalled: %s\n", what, rtt.summary().c_str());
}

TEST(SlowReader, TcpStalledPeerDoesNotDelayOtherConnections) {
  Context ctx;
  TcpListener server(ctx);
  ASSERT_TRUE(server.open);
  Socket a = connect_slow_reader(server.port);
  SarvikHandle ha = next_client(ctx, server.handle);
  auto [b, hb] = server.connected();
  ASSERT_NE(ha, SARVIK_INVALID_HANDLE);
  ASSERT_NE(hb, SARVIK_INVALID_HANDLE);

  // Round trips on b, first with a idle, then with a's writes stuck.
  measure_beside_a_stalled_peer("TCP", ctx, ha, a.fd(), hb, [&](const std::string& ping) {
    EXPECT_EQ(recv_until(b.fd(), [&](const std::string& got) { return got.size() >= ping.size(); }),
              ping);
    bool sent = send_all(b.fd(), "pong");
    EXPECT_TRUE(sent);
    return sent;
  });

  // The stalled peer reads at last, and gets every byte in order.
  std::string want = all_chunks();
  std::string got = recv_until(
      a.fd(), [&](const std::string& g) { return g.size() >= want.size(); }, 30s);
  EXPECT_EQ(got.size(), want.size());
  EXPECT_TRUE(got == want);
}

// A raw client through the opening handshake with a WebSocket listener, and its client socket.
std::pair<Socket, SarvikHandle> ws_handshake(SarvikContext* ctx, SarvikHandle server, Socket s) {
  EXPECT_TRUE(send_all(s.fd(), ws_handshake_request()));
  std::string head = recv_until(
      s.fd(), [](const std::string& g) { return head_end(g) != std::string::npos; });
  EXPECT_TRUE(head.starts_with("HTTP/1.1 101")) << head;
  EXPECT_EQ(head_end(head), head.size()) << "nothing may follow the answer yet";
  return std::make_pair(std::move(s), next_client(ctx, server));
}

TEST(SlowReader, WebSocketStalledPeerDoesNotDelayOtherConnections) {
  Context ctx;
  std::uint16_t port = free_port();
  SarvikHandle server = sarvik_listen_ws(ctx, loopback_address(port).c_str());
  ASSERT_EQ(wait_open(ctx, server), SARVIK_STATUS_OPEN_IDLE);
  auto handshake = [&](Socket s) { return ws_handshake(ctx, server, std::move(s)); };
  auto [a, ha] = handshake(connect_slow_reader(port));
  auto [b, hb] = handshake(connect_to(port));

  std::string pending;
  measure_beside_a_stalled_peer("WebSocket", ctx, ha, a.fd(), hb, [&](const std::string& ping) {
    pending += recv_until(b.fd(), [&](const std::string& g) {
      return !decode_server_frames(pending + g).frames.empty();
    });
    auto frames = decode_server_frames(pending);
    EXPECT_EQ(frames.frames.size(), 1u);
    if (frames.frames.empty()) return false;
    EXPECT_EQ(frames.frames[0].opcode, kText);
    EXPECT_EQ(frames.frames[0].payload, ping);
    pending.erase(0, frames.consumed);
    bool sent = send_all(b.fd(), encode({.opcode = kText, .payload = "pong"}));
    EXPECT_TRUE(sent);
    return sent;
  });

  // The slow reader takes the frames in small reads: count them by their headers alone, so the
  // wait stays linear in what arrives, and decode them once at the end.
  auto complete = [](const std::string& g) {
    return whole_frames(g) >= static_cast<std::size_t>(kChunks);
  };
  std::string all = recv_until(a.fd(), complete, 30s);
  auto frames = decode_server_frames(all);
  ASSERT_EQ(frames.frames.size(), static_cast<std::size_t>(kChunks));
  EXPECT_TRUE(frames.well_formed);
  for (int i = 0; i < kChunks; ++i) {
    EXPECT_EQ(frames.frames[i].opcode, kBinary);
    EXPECT_TRUE(frames.frames[i].payload == chunk(i)) << "message " << i;
  }
}

TEST(SlowReader, StaticServerKeepsAnsweringWhileOneClientStalls) {
  Context ctx;
  std::uint16_t port = free_port();
  SarvikHandle server = sarvik_serve_http(ctx, loopback_address(port).c_str());
  std::string big(32 * 1024 * 1024, '\0');
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 13);
  sarvik_add_virtual_file(ctx, server, "/big", reinterpret_cast<const std::uint8_t*>(big.data()),
                          static_cast<std::uint32_t>(big.size()));
  sarvik_add_virtual_file(ctx, server, "/small", reinterpret_cast<const std::uint8_t*>("s"), 1);
  ASSERT_TRUE(connect_when_ready(port).valid());

  Socket a = connect_slow_reader(port);
  ASSERT_TRUE(send_all(a.fd(), "GET /big HTTP/1.1\r\nHost: x\r\n\r\n"));
  wait_stalled(a.fd());

  Socket b = connect_to(port);
  Latency rtt;
  for (int i = 0; i < kRoundTrips; ++i) {
    auto start = Clock::now();
    ASSERT_TRUE(send_all(b.fd(), "GET /small HTTP/1.1\r\nHost: x\r\n\r\n"));
    std::string got =
        recv_until(b.fd(), [](const std::string& g) { return parse_responses(g).size() == 1; });
    auto responses = parse_responses(got);
    ASSERT_EQ(responses.size(), 1u) << got;
    EXPECT_EQ(responses[0].body, "s");
    rtt.add(Clock::now() - start);
  }
  // New connections are taken too.
  Socket c = connect_to(port);
  ASSERT_TRUE(send_all(c.fd(), "GET /small HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"));
  EXPECT_EQ(parse_responses(recv_to_end(c.fd()).bytes).size(), 1u);
  std::printf("Static HTTP, one client stalled on 32 MiB: %s\n", rtt.summary().c_str());

  std::string got = recv_until(
      a.fd(), [](const std::string& g) { return parse_responses(g).size() == 1; }, 30s);
  auto responses = parse_responses(got);
  ASSERT_EQ(responses.size(), 1u);
  EXPECT_TRUE(responses[0].body == big);
}

TEST(SlowReader, ClosingAndShuttingDownAroundAStalledPeerStayBounded) {
  auto ctx = std::make_unique<Context>();
  std::uint16_t port = free_port();
  SarvikHandle server = sarvik_listen_tcp(*ctx, loopback_address(port).c_str());
  ASSERT_EQ(wait_open(*ctx, server), SARVIK_STATUS_OPEN_IDLE);
  Socket a = connect_slow_reader(port);
  SarvikHandle ha = next_client(*ctx, server);
  Socket a2 = connect_slow_reader(port);
  SarvikHandle ha2 = next_client(*ctx, server);
  // Far more than the queue takes: the rest is dropped on the host side, without waiting.
  auto send_start = Clock::now();
  for (int i = 0; i < 3 * kChunks; ++i) {
    std::string c = chunk(i);
    sarvik_send_binary(*ctx, ha, reinterpret_cast<const std::uint8_t*>(c.data()),
                       static_cast<std::uint32_t>(c.size()));
    sarvik_send_binary(*ctx, ha2, reinterpret_cast<const std::uint8_t*>(c.data()),
                       static_cast<std::uint32_t>(c.size()));
  }
  auto send_time = Clock::now() - send_start;
  wait_stalled(a.fd());
  wait_stalled(a2.fd());

  // Closing a socket whose queue is full waits only a bounded time for room.
  auto close_start = Clock::now();
  sarvik_close(*ctx, ha);
  auto close_time = Clock::now() - close_start;
  // The closed socket's task stops: its peer sees the connection end once it reads.
  Drained d = recv_to_end(a.fd(), 20s);
  EXPECT_TRUE(d.eof || d.reset);

  // Shutting down with another writer still stuck.
  auto shutdown_start = Clock::now();
  ctx->shutdown();
  auto shutdown_time = Clock::now() - shutdown_start;
  Drained d2 = recv_to_end(a2.fd(), 20s);
  EXPECT_TRUE(d2.eof || d2.reset);

  auto ms = [](Clock::duration t) { return std::chrono::duration<double, std::milli>(t).count(); };
  std::printf(
      "600 sends into full queues: %.1f ms; close of a stalled socket with a full queue: "
      "%.1f ms; shutdown with a stalled writer: %.1f ms\n",
      ms(send_time), ms(close_time), ms(shutdown_time));
  // Generous bounds: these catch a wait without limit, not a slow machine.
  EXPECT_LT(close_time, 5s);
  EXPECT_LT(shutdown_time, 5s);
}

// After the host closed a connection whose peer `what` still holds its own end: only that
// descriptor is left of it within a generous bound; prints how long the release took.
void expect_released(int before, Clock::time_point closed, const char* what) {
  auto deadline = Clock::now() + 20s;
  while (open_fds() > before + 1 && Clock::now() < deadline) std::this_thread::sleep_for(5ms);
  auto released_after = Clock::now() - closed;
  EXPECT_EQ(open_fds(), before + 1);
  std::printf("%s: released %.0f ms after the host closed it\n", what,
              std::chrono::duration<double, std::milli>(released_after).count());
}

// Closing a WebSocket never waits for the peer. A peer that never reads has its receive window
// and our send buffer full of the host's messages, so that neither the rest of them nor our close
// frame can be written: the connection is released all the same once the flush bound has passed,
// and its descriptor freed. A peer that reads everything but never answers our close frame gets
// it, then the end, and is released too. Another connection of the context goes on meanwhile.
TEST(SlowReader, ClosingAWebSocketReleasesItWhetherOrNotThePeerReads) {
  Context ctx;
  std::uint16_t port = free_port();
  SarvikHandle server = sarvik_listen_ws(ctx, loopback_address(port).c_str());
  ASSERT_EQ(wait_open(ctx, server), SARVIK_STATUS_OPEN_IDLE);
  auto [b, hb] = ws_handshake(ctx, server, connect_to(port));
  ASSERT_NE(hb, SARVIK_INVALID_HANDLE);
  auto bystander_round_trip = [&, &b = b, hb = hb] {
    sarvik_send(ctx, hb, "ping");
    auto frames = decode_server_frames(recv_until(b.fd(), [](const std::string& g) {
      return !decode_server_frames(g).frames.empty();
    }));
    EXPECT_EQ(frames.frames.size(), 1u);
    return !frames.frames.empty() && frames.frames[0].payload == "ping";
  };
  ASSERT_TRUE(bystander_round_trip());
  struct Case {
    const char* what;
    bool reads;
  };
  for (const Case& c : {Case{"peer that never reads", false},
                        Case{"peer that reads but never answers the close", true}}) {
    SCOPED_TRACE(c.what);
    const int before = settled_fds();
    auto [s, h] = ws_handshake(ctx, server, c.reads ? connect_to(port) : connect_slow_reader(port));
    ASSERT_NE(h, SARVIK_INVALID_HANDLE);
    ASSERT_EQ(wait_open(ctx, h), SARVIK_STATUS_OPEN_IDLE);
    for (int i = 0; i < kChunks; ++i) {
      std::string m = chunk(i);
      sarvik_send_binary(ctx, h, reinterpret_cast<const std::uint8_t*>(m.data()),
                         static_cast<std::uint32_t>(m.size()));
    }
    std::string got;
    if (c.reads) {
      got = recv_until(s.fd(), [](const std::string& g) {
        return decode_server_frames(g).frames.size() >= static_cast<std::size_t>(kChunks);
      });
    } else {
      wait_stalled(s.fd());
    }
    auto close_start = Clock::now();
    sarvik_close(ctx, h);
    expect_released(before, close_start, c.what);
    EXPECT_TRUE(bystander_round_trip());
    // What the peer reads from here on ends; a peer that read along got every message, then our
    // close frame without a code.
    Drained rest = recv_to_end(s.fd(), 20s);
    EXPECT_TRUE(rest.eof || rest.reset);
    if (c.reads) {
      auto frames = decode_server_frames(got + rest.bytes);
      ASSERT_EQ(frames.frames.size(), static_cast<std::size_t>(kChunks) + 1);
      for (int i = 0; i < kChunks; ++i) EXPECT_TRUE(frames.frames[i].payload == chunk(i));
      EXPECT_EQ(frames.frames.back().opcode, kClose);
      EXPECT_EQ(frames.frames.back().payload, "");
    }
  }
}

// Closing a TCP socket never waits on its peer without end either. The host's messages sent
// before the close still go out while the peer takes them, however slowly: a peer that reads a
// little now and then gets every byte, in order, then the end. A peer that stops reading holds
// the connection only until the writes have made no progress for the stall limit: then it is
// released and its descriptor freed. Another connection of the context goes on meanwhile.
TEST(SlowReader, ClosingATcpSocketReleasesItOnceThePeerStopsTaking) {
  Context ctx;
  TcpListener server(ctx);
  auto [b, hb] = server.connected();
  ASSERT_NE(hb, SARVIK_INVALID_HANDLE);
  auto bystander_round_trip = [&] {
    sarvik_send(ctx, hb, "ping");
    return recv_until(b.fd(), [](const std::string& g) { return g.size() >= 4; }) == "ping";
  };
  ASSERT_TRUE(bystander_round_trip());
  struct Case {
    const char* what;
    int chunks;
    bool sips;  // reads what has come every 50 ms, well within the stall limit
  };
  for (const Case& c : {Case{"peer that never reads", kChunks, false},
                        Case{"peer that reads a little now and then", 8, true}}) {
    SCOPED_TRACE(c.what);
    const int before = settled_fds();
    Socket s = connect_slow_reader(server.port);
    SarvikHandle h = next_client(ctx, server.handle);
    ASSERT_NE(h, SARVIK_INVALID_HANDLE);
    std::string sent;
    for (int i = 0; i < c.chunks; ++i) {
      std::string m = chunk(i);
      sent += m;
      sarvik_send_binary(ctx, h, reinterpret_cast<const std::uint8_t*>(m.data()),
                         static_cast<std::uint32_t>(m.size()));
    }
    wait_stalled(s.fd());
    auto close_start = Clock::now();
    sarvik_close(ctx, h);
    if (c.sips) {
      std::string got;
      std::vector<char> buf(128 * 1024);
      for (auto deadline = Clock::now() + 30s; Clock::now() < deadline;) {
        ssize_t n = ::recv(s.fd(), buf.data(), buf.size(), MSG_DONTWAIT);
        if (n == 0) break;
        if (n > 0) got.append(buf.data(), static_cast<std::size_t>(n));
        std::this_thread::sleep_for(50ms);
      }
      EXPECT_EQ(got.size(), sent.size());
      EXPECT_TRUE(got == sent) << "the slow peer lost or reordered bytes";
      EXPECT_TRUE(bystander_round_trip());
      continue;
    }
    expect_released(before, close_start, c.what);
    EXPECT_TRUE(bystander_round_trip());
    Drained rest = recv_to_end(s.fd(), 20s);
    EXPECT_TRUE(rest.eof || rest.reset);
  }
}

}  // namespace
