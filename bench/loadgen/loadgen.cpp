// Load client for echo servers over raw TCP and WebSocket.
//
// Modes:
//   tcp   N connections, each keeping `depth` messages of `size` bytes in flight; every echoed byte
//         is compared with what was sent.
//   ws    the same over WebSocket binary messages (Beast client).
//   wss   the same over TLS (the server's certificate is not checked: a load client).
//   bulk  one TCP connection sends an 8-byte little-endian length and then that many bytes; the
//         server answers one byte once it has read them all.
//   hold  opens N WebSocket connections (--proto tcp: plain TCP ones), prints {"ready":N} once
//         every one is open (every handshake done) and keeps them open for `duration` seconds or
//         until standard input closes. Past 20,000 connections they come from 127.0.0.2, .3, ...
//         as well, so that one source address never runs out of ports.
// Prints one JSON line with the figures; exits 1 on a mismatch, a connection failure or a stall.

#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <iostream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "asio_common.h"

using Clock = std::chrono::steady_clock;

namespace {

struct Options {
  std::string mode = "tcp";
  std::string host = "127.0.0.1";
  uint16_t port = 0;
  int conns = 1;
  int depth = 1;
  size_t size = 64;
  double duration = 3.0;
  double warmup = 0.5;
  int threads = 4;
  uint64_t bytes = 1ull << 30;
  std::string path = "/";
  std::string proto = "ws";  // hold: ws or tcp
};

// Connections per source address in hold mode (the ephemeral range holds about 28,000).
constexpr int kPerSource = 20000;

// Latency histogram: 32 sub-buckets per power of two of nanoseconds (about 3% resolution).
class Histogram {
 public:
  static constexpr int kSub = 32;
  Histogram() : counts_(64 * kSub, 0) {}
  void add(uint64_t ns) { ++counts_[bucket(ns)]; }
  void merge(const Histogram& o) {
    for (size_t i = 0; i < counts_.size(); ++i) counts_[i] += o.counts_[i];
  }
  uint64_t total() const {
    uint64_t t = 0;
    for (auto c : counts_) t += c;
    return t;
  }
  // The upper edge of the bucket holding the q-quantile.
  double quantile_ns(double q) const {
    uint64_t n = total();
    if (n == 0) return 0;
    uint64_t rank = static_cast<uint64_t>(q * static_cast<double>(n - 1)) + 1, seen = 0;
    for (size_t i = 0; i < counts_.size(); ++i) {
      seen += counts_[i];
      if (seen >= rank) return upper(i);
    }
    return upper(counts_.size() - 1);
  }

 private:
  static size_t bucket(uint64_t v) {
    if (v < kSub) return v;
    int exp = 63 - __builtin_clzll(v);  // >= 5
    int shift = exp - 5;
    return static_cast<size_t>((shift + 1) * kSub + ((v >> shift) - kSub));
  }
  static double upper(size_t b) {
    if (b < kSub) return static_cast<double>(b + 1);
    size_t shift = b / kSub - 1, mant = b % kSub + kSub;
    return static_cast<double>((mant + 1) << shift);
  }
  std::vector<uint64_t> counts_;
};

// Shared run state. Counting happens only between `measure_from` and `measure_to` (clock ticks;
// set once every connection is up, nothing counts before).
struct Run {
  Options opt;
  std::atomic<Clock::rep> measure_from{Clock::time_point::max().time_since_epoch().count()};
  std::atomic<Clock::rep> measure_to{Clock::time_point::max().time_since_epoch().count()};
  std::atomic<bool> stop{false};
  std::atomic<int> errors{0};
  std::atomic<int> connected{0};
  std::mutex mu;
  std::string first_error;

  void fail(const std::string& what) {
    if (errors.fetch_add(1) == 0) {
      std::lock_guard lk(mu);
      first_error = what;
    }
  }
};

struct ThreadStats {
  uint64_t messages = 0;
  uint64_t bytes = 0;
  Histogram hist;
  // Echo connections wait here until every connection is up (cancelled once `go` is set), so
  // that the accepts do not queue behind the echo traffic of the connections already open.
  std::unique_ptr<asio::steady_timer> gate;
};

std::atomic<bool> g_go{false};

awaitable<void> wait_for_all(ThreadStats& st) {
  if (g_go.load()) co_return;
  boost::system::error_code ec;
  co_await st.gate->async_wait(asio::redirect_error(use_awaitable, ec));
}

// Message `seq` of a connection is `size` bytes of `pattern` starting at offset seq % 251, so
// consecutive messages differ and a reordered, lost or corrupted byte shows up in the comparison.
std::vector<uint8_t> make_pattern(size_t size, int conn) {
  std::vector<uint8_t> p(size + 256);
  uint32_t x = 0x9e3779b9u ^ static_cast<uint32_t>(conn * 7919);
  for (auto& b : p) {
    x = x * 1664525u + 1013904223u;
    b = static_cast<uint8_t>(x >> 24);
  }
  return p;
}

inline const uint8_t* message_at(const std::vector<uint8_t>& pattern, uint64_t seq) {
  return pattern.data() + seq % 251;
}

void record(Run& run, ThreadStats& st, Clock::time_point sent, Clock::time_point now) {
  auto t = now.time_since_epoch().count();
  if (t < run.measure_from.load(std::memory_order_relaxed) ||
      t >= run.measure_to.load(std::memory_order_relaxed)) {
    return;
  }
  ++st.messages;
  st.bytes += run.opt.size;
  st.hist.add(static_cast<uint64_t>(std::chrono::nanoseconds(now - sent).count()));
}

// The echo messages in flight on one connection: when each was sent, which is answered next.
class InFlight {
 public:
  InFlight(Run& run, const std::vector<uint8_t>& pattern) : run_(run), pattern_(pattern) {}

  // The next message to send, its send time taken now.
  asio::const_buffer next() {
    sent_.push_back(Clock::now());
    return asio::buffer(message_at(pattern_, next_send_++), run_.opt.size);
  }
  bool waiting() const { return next_recv_ < next_send_; }
  // What the answer to the oldest message must hold.
  const uint8_t* expected() const { return message_at(pattern_, next_recv_); }
  // Records the oldest message as answered `at`; whether to send another (the run goes on).
  bool answered(ThreadStats& st, Clock::time_point at) {
    record(run_, st, sent_.front(), at);
    sent_.pop_front();
    ++next_recv_;
    return !run_.stop.load(std::memory_order_relaxed);
  }

 private:
  Run& run_;
  const std::vector<uint8_t>& pattern_;
  std::deque<Clock::time_point> sent_;
  uint64_t next_send_ = 0, next_recv_ = 0;
};

awaitable<tcp::socket> connect_to(const Options& opt) {
  auto ex = co_await asio::this_coro::executor;
  tcp::socket sock(ex);
  co_await sock.async_connect({asio::ip::make_address(opt.host), opt.port}, use_awaitable);
  sock.set_option(tcp::no_delay(true));
  co_return sock;
}

awaitable<void> tcp_conn(Run& run, ThreadStats& st, int id) {
  const Options& opt = run.opt;
  auto pattern = make_pattern(opt.size, id);
  try {
    tcp::socket sock = co_await connect_to(opt);
    run.connected.fetch_add(1);
    co_await wait_for_all(st);
    InFlight flight(run, pattern);
    // Prime the pipe with `depth` messages in one write.
    std::vector<uint8_t> batch;
    for (int i = 0; i < opt.depth; ++i) {
      asio::const_buffer m = flight.next();
      const auto* bytes = static_cast<const uint8_t*>(m.data());
      batch.insert(batch.end(), bytes, bytes + m.size());
    }
    co_await asio::async_write(sock, asio::buffer(batch), use_awaitable);
    std::vector<uint8_t> in(opt.size);
    while (flight.waiting()) {
      co_await asio::async_read(sock, asio::buffer(in), use_awaitable);
      auto now = Clock::now();
      if (std::memcmp(in.data(), flight.expected(), opt.size) != 0) {
        run.fail("tcp: echoed bytes differ from the bytes sent");
        co_return;
      }
      if (flight.answered(st, now)) {
        co_await asio::async_write(sock, flight.next(), use_awaitable);
      }
    }
    boost::system::error_code ec;
    sock.shutdown(tcp::socket::shutdown_both, ec);
  } catch (const std::exception& e) {
    run.fail(std::string("tcp: ") + e.what());
  }
}

// The echo loop on a connected WebSocket stream, plain or TLS, from its handshake on.
template <class Stream>
awaitable<void> ws_echo(Run& run, ThreadStats& st, int id, websocket::stream<Stream>& ws) {
  const Options& opt = run.opt;
  auto pattern = make_pattern(opt.size, id);
  ws.set_option(websocket::stream_base::decorator(
      [](websocket::request_type& req) { req.set(beast::http::field::user_agent, "loadgen"); }));
  co_await ws.async_handshake(opt.host + ":" + std::to_string(opt.port), opt.path,
                              use_awaitable);
  ws.binary(true);
  ws.auto_fragment(false);
  run.connected.fetch_add(1);
  co_await wait_for_all(st);
  InFlight flight(run, pattern);
  for (int i = 0; i < opt.depth; ++i) {
    co_await ws.async_write(flight.next(), use_awaitable);
  }
  beast::flat_buffer in;
  while (flight.waiting()) {
    in.clear();
    co_await ws.async_read(in, use_awaitable);
    auto now = Clock::now();
    if (in.size() != opt.size || std::memcmp(in.data().data(), flight.expected(), opt.size) != 0) {
      run.fail("ws: echoed message differs from the message sent");
      co_return;
    }
    if (flight.answered(st, now)) {
      co_await ws.async_write(flight.next(), use_awaitable);
    }
  }
  boost::system::error_code ec;
  beast::get_lowest_layer(ws).shutdown(tcp::socket::shutdown_both, ec);
}

asio::ssl::context& tls_client_context() {
  static asio::ssl::context ctx(asio::ssl::context::tls_client);
  return ctx;
}

awaitable<void> ws_conn(Run& run, ThreadStats& st, int id) {
  try {
    if (run.opt.mode == "wss") {
      websocket::stream<beast::ssl_stream<tcp::socket>> ws(co_await connect_to(run.opt),
                                                           tls_client_context());
      co_await ws.next_layer().async_handshake(asio::ssl::stream_base::client, use_awaitable);
      co_await ws_echo(run, st, id, ws);
    } else {
      websocket::stream<tcp::socket> ws(co_await connect_to(run.opt));
      co_await ws_echo(run, st, id, ws);
    }
  } catch (const std::exception& e) {
    run.fail(std::string("ws: ") + e.what());
  }
}

// Holds one connection open until the run stops; reads so that a close is noticed.
awaitable<void> hold_conn(Run& run, std::shared_ptr<websocket::stream<tcp::socket>> ws) {
  try {
    if (run.opt.proto == "tcp") {
      run.connected.fetch_add(1);
      char byte;
      co_await ws->next_layer().async_read_some(asio::buffer(&byte, 1), use_awaitable);
      if (!run.stop) run.fail("hold: server sent bytes or closed");
      co_return;
    }
    co_await ws->async_handshake(run.opt.host + ":" + std::to_string(run.opt.port), run.opt.path,
                                 use_awaitable);
    run.connected.fetch_add(1);
    beast::flat_buffer in;
    co_await ws->async_read(in, use_awaitable);
    if (!run.stop) run.fail("hold: server sent a message or closed");
  } catch (const std::exception& e) {
    if (!run.stop) run.fail(std::string("hold: ") + e.what());
  }
}

std::string json_escape(const std::string& s) {
  std::string o;
  for (char c : s) {
    if (c == '"' || c == '\\') o += '\\';
    if (static_cast<unsigned char>(c) >= 0x20) o += c;
  }
  return o;
}

int run_bulk(Run& run) {
  const Options& opt = run.opt;
  asio::io_context io;
  double seconds = 0;
  asio::co_spawn(
      io,
      [&]() -> awaitable<void> {
        try {
          tcp::socket sock = co_await connect_to(opt);
          std::vector<uint8_t> chunk(256 * 1024);
          for (size_t i = 0; i < chunk.size(); ++i) chunk[i] = static_cast<uint8_t>(i * 31);
          uint8_t header[8];
          for (int i = 0; i < 8; ++i) header[i] = static_cast<uint8_t>(opt.bytes >> (8 * i));
          auto t0 = Clock::now();
          co_await asio::async_write(sock, asio::buffer(header), use_awaitable);
          for (uint64_t left = opt.bytes; left > 0;) {
            size_t n = static_cast<size_t>(std::min<uint64_t>(left, chunk.size()));
            co_await asio::async_write(sock, asio::buffer(chunk.data(), n), use_awaitable);
            left -= n;
          }
          uint8_t ack = 0;
          co_await asio::async_read(sock, asio::buffer(&ack, 1), use_awaitable);
          seconds = std::chrono::duration<double>(Clock::now() - t0).count();
          if (ack != 'K') run.fail("bulk: unexpected acknowledgement byte");
        } catch (const std::exception& e) {
          run.fail(std::string("bulk: ") + e.what());
        }
      },
      asio::detached);
  io.run();
  double mb = static_cast<double>(opt.bytes) / 1e6;
  std::printf(
      "{\"mode\":\"bulk\",\"bytes\":%llu,\"seconds\":%.4f,\"mb_per_s\":%.2f,\"errors\":%d%s}\n",
      static_cast<unsigned long long>(opt.bytes), seconds, seconds > 0 ? mb / seconds : 0.0,
      run.errors.load(),
      run.errors ? (",\"error\":\"" + json_escape(run.first_error) + "\"").c_str() : "");
  return run.errors ? 1 : 0;
}

int run_hold(Run& run) {
  const Options& opt = run.opt;
  std::vector<std::unique_ptr<asio::io_context>> ios;
  for (int t = 0; t < opt.threads; ++t) ios.push_back(std::make_unique<asio::io_context>());
  std::vector<std::shared_ptr<websocket::stream<tcp::socket>>> streams;
  // Connect in waves so the server's accept backlog never overflows.
  constexpr int kWave = 256;
  auto t0 = Clock::now();
  std::vector<std::thread> threads;
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> guards;
  for (auto& io : ios) guards.push_back(asio::make_work_guard(*io));
  for (auto& io : ios) threads.emplace_back([&io] { io->run(); });
  for (int i = 0; i < opt.conns; ++i) {
    auto& io = *ios[i % ios.size()];
    auto ws = std::make_shared<websocket::stream<tcp::socket>>(io);
    boost::system::error_code ec;
    if (i >= kPerSource) {
      // 127.0.0.2, .3, ...: the port is picked at connect time, per address pair.
      auto& sock = ws->next_layer();
      sock.open(tcp::v4(), ec);
      int one = 1;
      if (!ec) ::setsockopt(sock.native_handle(), IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, &one, sizeof one);
      asio::ip::address_v4 source(0x7F000001u + static_cast<uint32_t>(i / kPerSource));
      if (!ec) sock.bind({source, 0}, ec);
    }
    if (!ec) ws->next_layer().connect({asio::ip::make_address(opt.host), opt.port}, ec);
    if (ec) {
      run.fail("hold: connect: " + ec.message());
      break;
    }
    streams.push_back(ws);
    asio::co_spawn(io, hold_conn(run, ws), asio::detached);
    while (i + 1 - run.connected.load() - run.errors.load() >= kWave) std::this_thread::yield();
  }
  while (run.connected.load() + run.errors.load() < static_cast<int>(streams.size()) &&
         Clock::now() - t0 < std::chrono::seconds(60)) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  double secs = std::chrono::duration<double>(Clock::now() - t0).count();
  std::printf("{\"ready\":%d,\"seconds\":%.3f,\"errors\":%d}\n", run.connected.load(), secs,
              run.errors.load());
  std::fflush(stdout);
  // Hold until stdin closes or the duration ends.
  static std::atomic<bool> stdin_closed{false};
  std::thread waiter([] {
    char buf[64];
    while (std::fread(buf, 1, sizeof buf, stdin) > 0) {
    }
    stdin_closed = true;
  });
  waiter.detach();
  auto until = Clock::now() + std::chrono::duration<double>(opt.duration);
  while (Clock::now() < until && !stdin_closed) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  run.stop = true;
  for (size_t i = 0; i < streams.size(); ++i) {
    auto ws = streams[i];
    asio::post(*ios[i % ios.size()], [ws] {
      boost::system::error_code ec;
      ws->next_layer().close(ec);
    });
  }
  guards.clear();
  for (auto& t : threads) t.join();
  return run.errors ? 1 : 0;
}

int run_echo(Run& run) {
  const Options& opt = run.opt;
  int nthreads = std::max(1, std::min(opt.threads, opt.conns));
  std::vector<std::unique_ptr<asio::io_context>> ios;
  std::vector<ThreadStats> stats(nthreads);
  for (int t = 0; t < nthreads; ++t) {
    ios.push_back(std::make_unique<asio::io_context>(1));
    stats[t].gate = std::make_unique<asio::steady_timer>(*ios[t], asio::steady_timer::time_point::max());
  }
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> guards;
  for (auto& io : ios) guards.push_back(asio::make_work_guard(*io));
  std::vector<std::thread> threads;
  for (int t = 0; t < nthreads; ++t) threads.emplace_back([&, t] { ios[t]->run(); });
  // Connect in waves so that the server's accept backlog never overflows (dropped SYNs come back
  // only after a second or more); count from `warmup` after the last one is up.
  constexpr int kWave = 256;
  auto connect_deadline = Clock::now() + std::chrono::seconds(60);
  for (int i = 0; i < opt.conns && Clock::now() < connect_deadline; ++i) {
    int t = i % nthreads;
    if (opt.mode == "ws" || opt.mode == "wss")
      asio::co_spawn(*ios[t], ws_conn(run, stats[t], i), asio::detached);
    else
      asio::co_spawn(*ios[t], tcp_conn(run, stats[t], i), asio::detached);
    while (i + 1 - run.connected.load() - run.errors.load() >= kWave &&
           Clock::now() < connect_deadline) {
      std::this_thread::yield();
    }
  }
  while (run.connected.load() + run.errors.load() < opt.conns && Clock::now() < connect_deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  auto from = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                 std::chrono::duration<double>(opt.warmup));
  auto to = from + std::chrono::duration_cast<Clock::duration>(
                       std::chrono::duration<double>(opt.duration));
  run.measure_to = to.time_since_epoch().count();
  run.measure_from = from.time_since_epoch().count();
  g_go = true;
  for (int t = 0; t < nthreads; ++t) {
    asio::post(*ios[t], [&gate = *stats[t].gate] { gate.cancel(); });
  }
  guards.clear();
  // Stop sending at the end of the window; the connections drain what is in flight and end. A
  // server that stops answering is reported as a stall instead of hanging the run.
  std::this_thread::sleep_until(to);
  run.stop = true;
  auto deadline = Clock::now() + std::chrono::seconds(20);
  bool stalled = false;
  for (auto& io : ios) {
    while (!io->stopped() && Clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    if (!io->stopped()) stalled = true;
  }
  if (stalled) {
    run.fail("echo: the server stopped answering (messages in flight after 20 s)");
    for (auto& io : ios) io->stop();
  }
  for (auto& t : threads) t.join();

  ThreadStats all;
  for (auto& s : stats) {
    all.messages += s.messages;
    all.bytes += s.bytes;
    all.hist.merge(s.hist);
  }
  if (run.connected.load() != opt.conns && run.errors == 0) run.fail("echo: not all connected");
  double secs = opt.duration;
  std::string err =
      run.errors ? ",\"error\":\"" + json_escape(run.first_error) + "\"" : std::string();
  std::printf(
      "{\"mode\":\"%s\",\"conns\":%d,\"depth\":%d,\"size\":%zu,\"seconds\":%.3f,"
      "\"messages\":%llu,\"msgs_per_s\":%.1f,\"mb_per_s\":%.3f,\"p50_us\":%.2f,\"p99_us\":%.2f,"
      "\"errors\":%d%s}\n",
      opt.mode.c_str(), opt.conns, opt.depth, opt.size, secs,
      static_cast<unsigned long long>(all.messages), static_cast<double>(all.messages) / secs,
      static_cast<double>(all.bytes) / secs / 1e6, all.hist.quantile_ns(0.50) / 1e3,
      all.hist.quantile_ns(0.99) / 1e3, run.errors.load(), err.c_str());
  return run.errors || stalled ? 1 : 0;
}

void usage() {
  std::fprintf(stderr,
               "usage: loadgen --mode tcp|ws|wss|bulk|hold --port P [--host 127.0.0.1] [--conns N]\n"
               "               [--depth D] [--size BYTES] [--duration S] [--warmup S]\n"
               "               [--threads T] [--bytes TOTAL] [--path /] [--proto ws|tcp]\n");
  std::exit(2);
}

}  // namespace

int main(int argc, char** argv) {
  Run run;
  Options& o = run.opt;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (i + 1 >= argc) usage();
    std::string v = argv[++i];
    if (a == "--mode") o.mode = v;
    else if (a == "--host") o.host = v;
    else if (a == "--port") o.port = static_cast<uint16_t>(std::stoi(v));
    else if (a == "--conns") o.conns = std::stoi(v);
    else if (a == "--depth") o.depth = std::stoi(v);
    else if (a == "--size") o.size = std::stoul(v);
    else if (a == "--duration") o.duration = std::stod(v);
    else if (a == "--warmup") o.warmup = std::stod(v);
    else if (a == "--threads") o.threads = std::stoi(v);
    else if (a == "--bytes") o.bytes = std::stoull(v);
    else if (a == "--path") o.path = v;
    else if (a == "--proto") o.proto = v;
    else usage();
  }
  if (o.port == 0 || o.conns < 1 || o.depth < 1 || o.size < 1) usage();
  raise_fd_limit();
  if (o.mode == "tcp" || o.mode == "ws" || o.mode == "wss") return run_echo(run);
  if (o.mode == "bulk") return run_bulk(run);
  if (o.mode == "hold") return run_hold(run);
  usage();
}
