#pragma once
// Shared by the TCP suite: a context per test, a paused reactor and a listener that cannot accept.

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "context/context.h"
#include "lib/c_context.h"
#include "sarvik.h"
#include "support/host.h"

namespace sarvik::test {

// Holds the context's reactor thread in a task of its own for as long as it lives, so that tasks
// opened meanwhile cannot start: what the host does in that time happens before any of their
// steps.
class ReactorPause {
 public:
  explicit ReactorPause(::SarvikContext* ctx) : ctx_(ctx) {
    sarvik::SarvikContext& core = *ctx;
    auto started = std::make_shared<std::promise<void>>();
    auto running = started->get_future();
    blocker_ = core.open_socket(
        [started, release = release_.get_future().share()](sarvik::ReactorChannels ch) mutable {
          return hold(std::move(ch), std::move(started), std::move(release));
        });
    running.wait();
  }
  ~ReactorPause() {
    release_.set_value();
    sarvik_close(ctx_, blocker_.to_u64());
  }

 private:
  static boost::asio::awaitable<void> hold(sarvik::ReactorChannels,
                                           std::shared_ptr<std::promise<void>> started,
                                           std::shared_future<void> release) {
    started->set_value();
    release.wait();
    co_return;
  }

  ::SarvikContext* ctx_;
  std::promise<void> release_;
  sarvik::SocketHandle blocker_;
};

// A listener whose accept queue is full: a further connection attempt to it stays unanswered
// (its SYNs are dropped) until `filler` is accepted, so a client stays connecting meanwhile.
struct FullListener {
  Socket listener;
  Socket filler;
  explicit FullListener(Family f) : listener(listen_loopback(f, 0)) {
    filler = connect_to(local_port(listener.fd()), f);
    EXPECT_TRUE(filler.valid());
    // The handshake completes on the listener's side slightly after connect returns.
    EXPECT_TRUE(wait_readable(listener.fd()));
  }
  std::uint16_t port() const { return local_port(listener.fd()); }
};

// A fresh context per test, shut down at the end.
class ContextTest : public ::testing::Test {
 protected:
  void SetUp() override { ctx = sarvik_init(); }
  void TearDown() override { sarvik_shutdown(ctx); }
  ::SarvikContext* ctx = nullptr;
};

class FamilyTest : public ContextTest, public ::testing::WithParamInterface<Family> {
 protected:
  Family family() const { return GetParam(); }
};

inline std::string family_name(const ::testing::TestParamInfo<Family>& info) {
  return info.param == Family::V4 ? "Ipv4" : "Ipv6";
}

// `n` bytes of a pattern that shows misordering: each 4-byte group holds its own offset.
inline std::string pattern(std::size_t n) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i / 4) >> (8 * (i % 4)));
  return s;
}

}  // namespace sarvik::test
