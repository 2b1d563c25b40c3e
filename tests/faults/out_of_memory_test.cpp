// An allocation that fails inside one socket's task ends that socket with an Error, and the
// host and every other socket carry on. Each case runs in a forked child whose address space is
// capped (RLIMIT_AS) a little above what it uses, so the failing allocations are real ones; a
// TCP connection to a raw peer stands by and must still carry a round trip afterwards.
// Not under sanitizers: their shadow memory does not fit under such a cap.
// Before memory runs out, the HTTP client's body in progress meets the context's budget for
// partially received data, which ends only that request too (no cap needed there).

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstdio>
#include <fstream>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "context/blocking.h"
#include "context/budget.h"
#include "lib/c_context.h"
#include "support/child.h"
#include "support/rig.h"

namespace {

using namespace sarvik_test::rig;
namespace asio = boost::asio;

constexpr std::size_t kHeadroom = std::size_t{1} << 30;   // above what the child maps already
constexpr std::size_t kTooMuch = std::size_t{8} << 30;    // never fits under the cap

std::size_t mapped_bytes() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with("VmSize:")) return std::stoull(line.substr(7)) * 1024;
  }
  return 0;
}

bool cap_address_space() {
  rlimit rl{};
  rl.rlim_cur = rl.rlim_max = mapped_bytes() + kHeadroom;
  return ::setrlimit(RLIMIT_AS, &rl) == 0;
}

// A real allocation that cannot succeed under the cap (the barrier keeps it from being elided).
void allocate_too_much() {
  void* p = ::operator new(kTooMuch);
  asm volatile("" : : "r"(p) : "memory");
  ::operator delete(p);
}

// A TCP connection of the library's to a raw peer, for checking that the host still works.
struct Bystander {
  Socket listener = listen_loopback();
  SarvikHandle h = SARVIK_INVALID_HANDLE;
  Socket peer;
  bool open(SarvikContext* ctx) {
    h = sarvik_open_tcp(ctx, loopback_address(port_of(listener.fd())).c_str());
    peer = accept_within(listener.fd());
    return peer.valid() && wait_open(ctx, h) == SARVIK_STATUS_OPEN_IDLE;
  }
  bool round_trip(SarvikContext* ctx) {
    sarvik_send(ctx, h, "ping");
    if (recv_until(peer.fd(), [](const std::string& b) { return b.size() >= 4; }) != "ping") {
      return false;
    }
    return send_all(peer.fd(), "pong") && next_event(ctx, h) == SARVIK_STATUS_OPEN_HAS_DATA &&
           slot(ctx, h) == "pong";
  }
};

// The three places a task's code runs: its own coroutine, a handler of the runtime that holds
// its continuation (as the intermediate step of a composed operation does), a worker thread.
asio::awaitable<void> fails_in_its_body(sarvik::ReactorChannels ch) {
  (void)ch.tx.send(sarvik::Connect{});
  allocate_too_much();
  co_return;
}

template <class Token>
auto async_step_that_allocates(asio::any_io_executor ex, Token&& token) {
  return asio::async_initiate<Token, void()>(
      [ex](auto handler) {
        asio::post(ex, [h = std::move(handler)]() mutable {
          allocate_too_much();
          std::move(h)();
        });
      },
      token);
}

asio::awaitable<void> fails_in_a_handler(sarvik::ReactorChannels ch) {
  (void)ch.tx.send(sarvik::Connect{});
  co_await async_step_that_allocates(co_await asio::this_coro::executor, asio::use_awaitable);
}

asio::awaitable<void> fails_on_a_worker(sarvik::ReactorChannels ch) {
  (void)ch.tx.send(sarvik::Connect{});
  auto job = [] {
    allocate_too_much();
    return 0;
  };
  co_await sarvik::run_blocking(std::move(job));
}

struct TaskCase {
  const char* where;
  asio::awaitable<void> (*task)(sarvik::ReactorChannels);
};
const TaskCase kTaskCases[] = {
    {"task body", fails_in_its_body},
    {"runtime handler", fails_in_a_handler},
    {"worker thread", fails_on_a_worker},
};

TEST(OutOfMemory, FailedAllocationEndsOnlyItsSocket) {
  if (under_sanitizer()) GTEST_SKIP() << "RLIMIT_AS and sanitizer shadow memory do not mix";
  for (const TaskCase& c : kTaskCases) {
    SCOPED_TRACE(c.where);
    RunResult r = run_forked([&] {
      Context ctx;
      Bystander bystander;
      CHILD_CHECK(bystander.open(ctx));
      CHILD_CHECK(cap_address_space());
      sarvik::SarvikContext& core = *static_cast<::SarvikContext*>(ctx);
      // Two sockets fail one after the other: the first failure leaves the reactor sound.
      for (int round = 0; round < 2; ++round) {
        auto h = core.open_socket([&](sarvik::ReactorChannels ch) { return c.task(std::move(ch)); })
                     .to_u64();
        Ending end = until_end(ctx, h);
        std::printf("round %d: status %d \"%s\"\n", round, end.status, end.text.c_str());
        CHILD_CHECK(end.status == SARVIK_STATUS_ERROR);
        CHILD_CHECK(end.text == "Space limit exceeded: out of memory");
        sarvik_close(ctx, h);
        CHILD_CHECK(bystander.round_trip(ctx));
      }
      std::printf("RESULT ok\n");
      return 0;
    });
    EXPECT_EQ(r.exit_code, 0) << r.output;
    EXPECT_NE(r.output.find("RESULT ok"), std::string::npos) << r.output;
  }
}

// The HTTP client keeps a response body in memory until it is whole; a server that sends more
// than fits fails that request, with the body error's text, and the next request is served.
// The child's budget for bodies in progress is set beyond its cap, so that memory runs out first.
TEST(OutOfMemory, HttpResponseBodyTooLargeForMemoryFailsOnlyItsRequest) {
  if (under_sanitizer()) GTEST_SKIP() << "RLIMIT_AS and sanitizer shadow memory do not mix";
  Socket listener = listen_loopback();
  std::string base = "http://127.0.0.1:" + std::to_string(port_of(listener.fd()));
  Forked child([&] {
    listener.close();  // the parent's
    sarvik::set_budget_for_new_contexts(kTooMuch);
    Context ctx;
    Bystander bystander;
    CHILD_CHECK(bystander.open(ctx));
    CHILD_CHECK(cap_address_space());
    SarvikHandle big = sarvik_simple_http_get(ctx, (base + "/big").c_str(), "", false);
    Ending end = until_end(ctx, big, 60s);
    std::printf("big: status %d \"%s\"\n", end.status, end.text.c_str());
    CHILD_CHECK(end.status == SARVIK_STATUS_ERROR);
    CHILD_CHECK(end.payloads.size() == 2 && end.payloads[0] == "200 OK");
    CHILD_CHECK(end.text == "request or response body error for url (" + base +
                                "/big): Space limit exceeded: out of memory");
    sarvik_close(ctx, big);
    CHILD_CHECK(bystander.round_trip(ctx));
    SarvikHandle small = sarvik_simple_http_get(ctx, (base + "/small").c_str(), "", true);
    end = until_end(ctx, small);
    CHILD_CHECK(end.status == SARVIK_STATUS_CLOSED && end.joined() == "hello");
    std::printf("RESULT ok\n");
    return 0;
  });

  // The parent plays the server: an endless body on the first connection, a small one next.
  auto head = [](int fd) {
    return recv_until(fd, [](const std::string& b) { return b.find("\r\n\r\n") != b.npos; });
  };
  Socket first = accept_within(listener.fd(), 20s);
  ASSERT_TRUE(first.valid());
  EXPECT_TRUE(head(first.fd()).starts_with("GET /big "));
  std::string chunk(1 << 20, 'x');
  std::size_t sent = 0;
  if (send_all(first.fd(), "HTTP/1.1 200 OK\r\ncontent-length: 17179869184\r\n\r\n")) {
    // Until the client gives up (or far more than its cap lets it keep).
    while (sent < (std::size_t{4} << 30) && send_all(first.fd(), chunk)) sent += chunk.size();
  }
  std::printf("sent %zu MiB of the body\n", sent >> 20);
  first.close();
  Socket second = accept_within(listener.fd(), 20s);
  if (second.valid()) {
    EXPECT_TRUE(head(second.fd()).starts_with("GET /small "));
    send_all(second.fd(), "HTTP/1.1 200 OK\r\ncontent-length: 5\r\n\r\nhello");
  }
  RunResult r = child.wait();
  EXPECT_EQ(r.exit_code, 0) << r.output;
  EXPECT_NE(r.output.find("RESULT ok"), std::string::npos) << r.output;
}

// ---- the HTTP client's body against the context's budget ----

constexpr std::size_t kMiB = std::size_t{1} << 20;

// Lowers the budget of the contexts made while it lives.
class LoweredBudget {
 public:
  explicit LoweredBudget(std::size_t limit) { sarvik::set_budget_for_new_contexts(limit); }
  ~LoweredBudget() { sarvik::set_budget_for_new_contexts(sarvik::kDefaultPartialBudget); }
  LoweredBudget(const LoweredBudget&) = delete;
  LoweredBudget& operator=(const LoweredBudget&) = delete;
};

enum class Framing { Length, Chunked, UntilClose };

std::string fmt_chunk_size(std::size_t n) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%zx\r\n", n);
  return buf;
}

// One response on a thread of its own: reads the request head from the next connection of
// `listener`, sends a head framed as asked (`declared` is the content-length it announces) and
// `first` body bytes; then, once `go_on` is ready, `rest` more bytes, and closes the connection.
// Sending stops early when the client has gone.
std::thread answer_once(int listener, Framing framing, std::size_t declared, std::size_t first,
                        std::shared_future<void> go_on = {}, std::size_t rest = 0) {
  return std::thread([=] {
    Socket s = accept_within(listener);
    if (!s.valid()) return;
    recv_until(s.fd(), [](const std::string& b) { return b.find("\r\n\r\n") != b.npos; });
    std::string head = "HTTP/1.1 200 OK\r\n";
    if (framing == Framing::Length) head += "content-length: " + std::to_string(declared) + "\r\n";
    if (framing == Framing::Chunked) head += "transfer-encoding: chunked\r\n";
    if (framing == Framing::UntilClose) head += "connection: close\r\n";
    if (!send_all(s.fd(), head + "\r\n")) return;
    auto body = [&](std::size_t n) {
      const std::string piece(std::min(n, kMiB), 'b');
      for (std::size_t left = n; left > 0;) {
        std::string_view part(piece.data(), std::min(left, piece.size()));
        bool ok = framing == Framing::Chunked
                      ? send_all(s.fd(), fmt_chunk_size(part.size())) && send_all(s.fd(), part) &&
                            send_all(s.fd(), "\r\n")
                      : send_all(s.fd(), part);
        if (!ok) return false;
        left -= part.size();
      }
      return true;
    };
    if (!body(first)) return;
    if (go_on.valid()) go_on.wait();
    if (!body(rest)) return;
    if (framing == Framing::Chunked) send_all(s.fd(), "0\r\n\r\n");
  });
}

const std::string kBudgetText =
    "Space limit exceeded: response bodies being received over the budget of 8388608 bytes";

// A body in progress counts against the context's budget by the bytes that arrived, under any
// framing, and never by the length a server announces. The request whose body would pass the
// budget ends with its text and kind after its status and header block; the leases of failed
// and finished requests come back, so that a body just under the budget passes afterwards; and
// a TCP connection of the same context carries on throughout.
TEST(BodyBudget, HttpClientBodyPastTheBudgetFailsOnlyItsRequest) {
  LoweredBudget lowered(8 * kMiB);
  Context ctx;
  Bystander bystander;
  ASSERT_TRUE(bystander.open(ctx));
  struct Case {
    const char* what;
    Framing framing;
    std::size_t declared;
    std::size_t sent;
    bool over;  // ends with the budget's text; otherwise the body arrives whole
  };
  const Case cases[] = {
      {"length over the budget", Framing::Length, 12 * kMiB, 12 * kMiB, true},
      {"chunks over the budget", Framing::Chunked, 0, 12 * kMiB, true},
      {"read until close, over the budget", Framing::UntilClose, 0, 12 * kMiB, true},
      {"length just under the budget", Framing::Length, 8 * kMiB - 1, 8 * kMiB - 1, false},
      {"chunks just under the budget", Framing::Chunked, 0, 8 * kMiB - 1, false},
      {"read until close, exactly the budget", Framing::UntilClose, 0, 8 * kMiB, false},
  };
  Socket listener = listen_loopback();
  std::string url = "http://127.0.0.1:" + std::to_string(port_of(listener.fd())) + "/b";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::thread server = answer_once(listener.fd(), c.framing, c.declared, c.sent);
    SarvikHandle h = sarvik_simple_http_get(ctx, url.c_str(), "", false);
    Ending end = until_end(ctx, h, 30s);
    server.join();
    ASSERT_GE(end.payloads.size(), 2u) << end.text;
    EXPECT_EQ(end.payloads[0], "200 OK");
    if (c.over) {
      EXPECT_EQ(end.status, SARVIK_STATUS_ERROR);
      EXPECT_EQ(end.text, kBudgetText);
      EXPECT_EQ(sarvik_get_error_kind(ctx, h), SARVIK_ERROR_LIMIT);
      EXPECT_EQ(end.payloads.size(), 2u);
    } else {
      EXPECT_EQ(end.status, SARVIK_STATUS_CLOSED) << end.text;
      ASSERT_EQ(end.payloads.size(), 3u);
      EXPECT_EQ(end.payloads[2].size(), c.sent);
      EXPECT_TRUE(end.payloads[2] == std::string(c.sent, 'b'));
    }
    sarvik_close(ctx, h);
    EXPECT_TRUE(bystander.round_trip(ctx));
  }
  // A declared length far over the budget takes nothing before its bytes arrive: the body
  // breaks off after 1 MiB, which is the body's own failure, not the budget's.
  std::thread server = answer_once(listener.fd(), Framing::Length, std::size_t{1} << 40, kMiB);
  SarvikHandle h = sarvik_simple_http_get(ctx, url.c_str(), "", false);
  Ending end = until_end(ctx, h, 30s);
  server.join();
  EXPECT_EQ(end.status, SARVIK_STATUS_ERROR);
  EXPECT_TRUE(end.text.starts_with("request or response body error for url (" + url + "): "))
      << end.text;
  EXPECT_NE(sarvik_get_error_kind(ctx, h), SARVIK_ERROR_LIMIT);
}

// Bodies in progress of several requests share the budget: two bodies that stall at 5 MiB each
// cannot both be held under 8 MiB, so exactly one of them ends with the budget's text; the other
// stays open, completes once its server goes on, and other sockets are served meanwhile.
TEST(BodyBudget, HttpClientBodiesShareTheContextsBudget) {
  LoweredBudget lowered(8 * kMiB);
  Context ctx;
  Bystander bystander;
  ASSERT_TRUE(bystander.open(ctx));
  Socket listeners[2] = {listen_loopback(), listen_loopback()};
  std::promise<void> go_on;
  std::shared_future<void> released = go_on.get_future().share();
  std::vector<std::thread> servers;
  std::vector<SarvikHandle> requests;
  for (Socket& l : listeners) {
    servers.push_back(answer_once(l.fd(), Framing::Length, 6 * kMiB, 5 * kMiB, released, kMiB));
    std::string url = "http://127.0.0.1:" + std::to_string(port_of(l.fd())) + "/held";
    requests.push_back(sarvik_simple_http_get(ctx, url.c_str(), "", true));
  }
  // Until one request has ended (body only: nothing comes before the end).
  int failed = -1;
  std::string text;
  for (auto deadline = Clock::now() + 30s; failed < 0 && Clock::now() < deadline;) {
    for (int i = 0; i < 2 && failed < 0; ++i) {
      SarvikStatus s = next_event(ctx, requests[i], 10ms);
      if (s == SARVIK_STATUS_OPEN_IDLE || s == SARVIK_STATUS_OPENING) continue;
      failed = i;
      EXPECT_EQ(s, SARVIK_STATUS_ERROR);
      text = slot(ctx, requests[i]);
    }
  }
  ASSERT_GE(failed, 0) << "neither request ended";
  EXPECT_EQ(text, kBudgetText);
  EXPECT_EQ(sarvik_get_error_kind(ctx, requests[failed]), SARVIK_ERROR_LIMIT);
  SarvikHandle survivor = requests[1 - failed];
  SarvikStatus waiting = sarvik_update(ctx, survivor);
  EXPECT_TRUE(waiting == SARVIK_STATUS_OPENING || waiting == SARVIK_STATUS_OPEN_IDLE) << waiting;
  EXPECT_TRUE(bystander.round_trip(ctx));
  go_on.set_value();
  Ending end = until_end(ctx, survivor, 30s);
  for (std::thread& t : servers) t.join();
  EXPECT_EQ(end.status, SARVIK_STATUS_CLOSED) << end.text;
  ASSERT_EQ(end.payloads.size(), 1u);
  EXPECT_EQ(end.payloads[0].size(), 6 * kMiB);
  EXPECT_TRUE(end.payloads[0] == std::string(6 * kMiB, 'b'));
}

// Under the default budget a large body passes whole.
TEST(BodyBudget, HttpClientLargeBodyUnderTheDefaultBudgetPasses) {
  Context ctx;
  Socket listener = listen_loopback();
  std::string url = "http://127.0.0.1:" + std::to_string(port_of(listener.fd())) + "/large";
  constexpr std::size_t kLarge = 96 * kMiB;
  std::thread server = answer_once(listener.fd(), Framing::Length, kLarge, kLarge);
  SarvikHandle h = sarvik_simple_http_get(ctx, url.c_str(), "", true);
  Ending end = until_end(ctx, h, 60s);
  server.join();
  EXPECT_EQ(end.status, SARVIK_STATUS_CLOSED) << end.text;
  ASSERT_EQ(end.payloads.size(), 1u);
  EXPECT_EQ(end.payloads[0].size(), kLarge);
  EXPECT_EQ(end.payloads[0].find_first_not_of('b'), std::string::npos);
}

}  // namespace
