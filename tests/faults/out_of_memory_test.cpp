// An allocation that fails inside one socket's task ends that socket with an Error, and the
// host and every other socket carry on. Each case runs in a forked child whose address space is
// capped (RLIMIT_AS) a little above what it uses, so the failing allocations are real ones; a
// TCP connection to a raw peer stands by and must still carry a round trip afterwards.
// Not under sanitizers: their shadow memory does not fit under such a cap.

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstdio>
#include <fstream>
#include <string>

#include "context/blocking.h"
#include "lib/c_context.h"
#include "support/child.h"
#include "support/host.h"
#include "support/process.h"

namespace {

using namespace sarvik::test;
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
  bool open(::SarvikContext* ctx) {
    h = sarvik_open_tcp(ctx, loopback_address(local_port(listener.fd())).c_str());
    peer = accept_within(listener.fd());
    return peer.valid() && wait_open(ctx, h) == SARVIK_STATUS_OPEN_IDLE;
  }
  bool round_trip(::SarvikContext* ctx) {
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
    ProgramOutput r = run_forked([&] {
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
    EXPECT_EQ(r.exit_code, 0) << r.output();
    EXPECT_NE(r.output().find("RESULT ok"), std::string::npos) << r.output();
  }
}

// The HTTP client keeps a response body in memory until it is whole; a server that sends more
// than fits fails that request, with the body error's text, and the next request is served.
TEST(OutOfMemory, HttpResponseBodyTooLargeForMemoryFailsOnlyItsRequest) {
  if (under_sanitizer()) GTEST_SKIP() << "RLIMIT_AS and sanitizer shadow memory do not mix";
  Socket listener = listen_loopback();
  std::string base = "http://127.0.0.1:" + std::to_string(local_port(listener.fd()));
  Forked child([&] {
    listener.close();  // the parent's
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
  ProgramOutput r = child.wait();
  EXPECT_EQ(r.exit_code, 0) << r.output();
  EXPECT_NE(r.output().find("RESULT ok"), std::string::npos) << r.output();
}

}  // namespace
