// A mixed soak: WebSocket and TCP echo traffic on persistent connections, HTTP requests to the
// static and the dynamic server, and connections opened and closed all along, for 10 minutes in
// the full run (a few seconds otherwise). Every payload is checked; resident memory and
// descriptors are sampled and must stay flat.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <deque>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "stress.h"
#include "support/wire.h"

namespace sarvik::test {
namespace {

// The server side on a context and host thread of its own: echoes for the WebSocket and TCP
// listeners, answers for the dynamic HTTP server (its request line as the body).
class SoakServer {
 public:
  SoakServer()
      : ws_port(free_port()),
        tcp_port(free_port()),
        static_port(free_port()),
        dyn_port(free_port()),
        ws_(sarvik_listen_ws(ctx_, loopback_address(ws_port).c_str())),
        tcp_(sarvik_listen_tcp(ctx_, loopback_address(tcp_port).c_str())),
        static_(sarvik_serve_http(ctx_, loopback_address(static_port).c_str())),
        dyn_(sarvik_serve_dynamic_http(ctx_, loopback_address(dyn_port).c_str(), true)) {
    EXPECT_EQ(wait_open(ctx_, ws_), SARVIK_STATUS_OPEN_IDLE);
    EXPECT_EQ(wait_open(ctx_, tcp_), SARVIK_STATUS_OPEN_IDLE);
    std::string file(4096, 'f');
    sarvik_add_virtual_file(ctx_, static_, "/file",
                            reinterpret_cast<const std::uint8_t*>(file.data()),
                            static_cast<std::uint32_t>(file.size()));
    EXPECT_TRUE(connect_when_ready(static_port).valid());
    EXPECT_TRUE(connect_when_ready(dyn_port).valid());
    thread_ = std::thread([this] { run(); });
  }
  ~SoakServer() {
    stop_ = true;
    thread_.join();
  }
  const std::uint16_t ws_port, tcp_port, static_port, dyn_port;
  std::atomic<long> answered{0};

 private:
  struct Client {
    SarvikHandle h;
    bool http;
    std::vector<std::string> request;  // the messages of the request in progress
  };
  void run() {
    std::vector<Client> clients;
    while (!stop_) {
      bool busy = false;
      for (SarvikHandle l : {ws_, tcp_, dyn_}) {
        while (sarvik_update(ctx_, l) == SARVIK_STATUS_OPEN_NEW_CLIENT) {
          clients.push_back({sarvik_get_connected_client_handle(ctx_, l), l == dyn_, {}});
          busy = true;
        }
      }
      for (std::size_t i = 0; i < clients.size();) {
        Client& c = clients[i];
        SarvikStatus s;
        while ((s = sarvik_update(ctx_, c.h)) == SARVIK_STATUS_OPEN_HAS_DATA) {
          busy = true;
          if (!c.http) {
            sarvik_send_binary(ctx_, c.h, sarvik_unsafe_get_data_ptr(ctx_, c.h),
                               sarvik_get_data_size(ctx_, c.h));
            continue;
          }
          c.request.push_back(slot(ctx_, c.h));
          if (c.request.size() == 3) {
            sarvik_send(ctx_, c.h, "200");
            sarvik_send(ctx_, c.h, "x-soak:1\n");
            sarvik_send(ctx_, c.h, c.request[0].c_str());
            c.request.clear();
            ++answered;
          }
        }
        if (s == SARVIK_STATUS_CLOSED || s == SARVIK_STATUS_ERROR) {
          sarvik_close(ctx_, c.h);
          clients[i] = std::move(clients.back());
          clients.pop_back();
          continue;
        }
        ++i;
      }
      if (!busy) std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
  }

  Context ctx_;
  SarvikHandle ws_, tcp_, static_, dyn_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

struct Sample {
  double at_s;
  std::size_t rss;
  int fds;
};

TEST(Soak, MixedTrafficStaysFlat) {
  const auto duration = std::chrono::seconds(scaled(600, 4));
  const auto every = full_run() ? std::chrono::milliseconds(10000) : std::chrono::milliseconds(500);
  const int fds_before = settled_fds();
  auto owned_server = std::make_unique<SoakServer>();
  SoakServer& server = *owned_server;
  Context ctx;
  std::string ws_url = "ws://127.0.0.1:" + std::to_string(server.ws_port) + "/";
  std::string tcp_addr = loopback_address(server.tcp_port);
  std::string static_url = "http://127.0.0.1:" + std::to_string(server.static_port) + "/file";

  // Persistent connections: a message out and its echo back, over and over.
  struct Echoing {
    SarvikHandle h;
    bool ws;
    long sent = 0, received = 0;
    std::string tcp_expected, tcp_got;  // TCP is a byte stream: compare what arrived so far
  };
  std::vector<Echoing> echoing;
  for (int i = 0; i < 20; ++i) echoing.push_back({sarvik_open_ws(ctx, ws_url.c_str()), true});
  for (int i = 0; i < 10; ++i) echoing.push_back({sarvik_open_tcp(ctx, tcp_addr.c_str()), false});
  for (auto& e : echoing) ASSERT_EQ(wait_open(ctx, e.h), SARVIK_STATUS_OPEN_IDLE);
  // A persistent raw connection to the dynamic server, one request at a time.
  Socket dyn = connect_to(server.dyn_port);
  long dyn_sent = 0, dyn_done = 0;
  std::string dyn_buffer;

  long requests = 0, churned = 0;
  std::deque<SarvikHandle> pending_gets;
  std::vector<Sample> samples;
  auto start = Clock::now();
  auto next_sample = start;
  auto next_churn = start;
  while (Clock::now() - start < duration) {
    for (std::size_t k = 0; k < echoing.size(); ++k) {
      Echoing& e = echoing[k];
      if (e.sent - e.received < 10) {
        std::string p = payload(static_cast<long>(k), e.sent++);
        sarvik_send_binary(ctx, e.h, reinterpret_cast<const std::uint8_t*>(p.data()),
                           static_cast<std::uint32_t>(p.size()));
        if (!e.ws) e.tcp_expected += p;
      }
      SarvikStatus s;
      while ((s = sarvik_update(ctx, e.h)) == SARVIK_STATUS_OPEN_HAS_DATA) {
        if (e.ws) {
          ASSERT_EQ(slot(ctx, e.h), payload(static_cast<long>(k), e.received));
          ++e.received;
        } else {
          e.tcp_got += slot(ctx, e.h);
          ASSERT_TRUE(e.tcp_expected.starts_with(e.tcp_got));
          // Count whole payloads that came back, and forget them.
          for (;;) {
            std::string p = payload(static_cast<long>(k), e.received);
            if (e.tcp_got.size() < p.size()) break;
            e.tcp_got.erase(0, p.size());
            e.tcp_expected.erase(0, p.size());
            ++e.received;
          }
        }
      }
      ASSERT_EQ(s, SARVIK_STATUS_OPEN_IDLE) << slot(ctx, e.h);
    }
    // HTTP: a few GETs in flight at a time through the library's client.
    while (pending_gets.size() < 4) {
      pending_gets.push_back(sarvik_simple_http_get(ctx, static_url.c_str(), "", true));
    }
    while (!pending_gets.empty()) {
      SarvikHandle g = pending_gets.front();
      SarvikStatus s = sarvik_update(ctx, g);
      if (s == SARVIK_STATUS_OPENING || s == SARVIK_STATUS_OPEN_IDLE) break;  // not done yet
      if (s == SARVIK_STATUS_OPEN_HAS_DATA) {
        ASSERT_EQ(sarvik_get_data_size(ctx, g), 4096u);
        continue;
      }
      ASSERT_EQ(s, SARVIK_STATUS_CLOSED) << slot(ctx, g);
      sarvik_close(ctx, g);
      pending_gets.pop_front();
      ++requests;
    }
    // Dynamic server: one request at a time on the persistent connection.
    if (dyn_sent == dyn_done) {
      std::string req = "GET /n/" + std::to_string(dyn_sent++) + " HTTP/1.1\r\nHost: x\r\n\r\n";
      ASSERT_TRUE(send_all(dyn.fd(), req));
    }
    dyn_buffer += recv_available(dyn.fd()).bytes;
    std::string rest;
    auto responses = parse_responses(dyn_buffer, {}, &rest);
    for (const auto& r : responses) {
      ASSERT_EQ(r.status, 200);
      ASSERT_EQ(r.body, "GET /n/" + std::to_string(dyn_done));
      ++dyn_done;
    }
    dyn_buffer = rest;
    // Churn: short-lived connections next to the long ones.
    if (Clock::now() >= next_churn) {
      SarvikHandle a = sarvik_open_ws(ctx, ws_url.c_str());
      SarvikHandle b = sarvik_open_tcp(ctx, tcp_addr.c_str());
      ASSERT_EQ(wait_open(ctx, a), SARVIK_STATUS_OPEN_IDLE);
      ASSERT_EQ(wait_open(ctx, b), SARVIK_STATUS_OPEN_IDLE);
      sarvik_close(ctx, a);
      sarvik_close(ctx, b);
      churned += 2;
      next_churn += 20ms;
    }
    if (Clock::now() >= next_sample) {
      samples.push_back({std::chrono::duration<double>(Clock::now() - start).count(),
                         resident_bytes(), open_fds()});
      next_sample += every;
    }
    std::this_thread::sleep_for(std::chrono::microseconds(100));
  }
  double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  long messages = 0;
  for (const auto& e : echoing) messages += e.received;
  for (const auto& e : echoing) sarvik_close(ctx, e.h);
  for (SarvikHandle g : pending_gets) sarvik_close(ctx, g);
  dyn.close();

  // Warm-up is the first third; memory over the rest must stay flat.
  std::size_t warm = 0, peak = 0;
  for (const Sample& s : samples) {
    if (s.at_s < seconds / 3) {
      warm = std::max(warm, s.rss);
    } else {
      peak = std::max(peak, s.rss);
    }
  }
  std::printf(
      "soak %.0f s: %ld echoed messages, %ld static GETs, %ld dynamic requests, %ld "
      "short connections; resident %.1f MiB at start, %.1f MiB after warm-up, %.1f MiB "
      "peak later, %.1f MiB at the end (%zu samples)\n",
      seconds, messages, requests, dyn_done, churned, mib(samples.front().rss), mib(warm),
      mib(peak), mib(samples.back().rss), samples.size());
  EXPECT_GT(messages, 0);
  EXPECT_GT(requests, 0);
  EXPECT_GT(dyn_done, 0);
  if (full_run() && !under_sanitizer()) EXPECT_LT(mib(peak) - mib(warm), 16.0);
  ctx.shutdown();
  EXPECT_GE(server.answered, dyn_done);
  EXPECT_LE(server.answered, dyn_sent);
  owned_server.reset();
  EXPECT_EQ(settled_fds(), fds_before);
}

}  // namespace
}  // namespace sarvik::test
