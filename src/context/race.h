#pragma once
// Waiting on two event sources at once: the socket's host queue and its network side.
//
// Each pass of a connection loop wants "whichever comes first" of the next host message and the
// next network event, picking at random when both are ready so that neither side starves the
// other. Cancelling the losing operation is not an option (cancelling a pending WebSocket read
// destroys the stream, and a message taken off a queue must not be lost), so a Race keeps each
// operation pending across passes: an operation that lost stays in flight, or its result stays
// stored, and is seen on a later pass. Only a source that has nothing pending is started anew.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstdint>
#include <memory>
#include <optional>
#include <utility>
#include <variant>

#include "context/parking.h"

namespace sarvik {

// A fast generator for coin flips on the reactor thread; not for anything secret.
bool coin_flip();

template <class A, class B>
class Race {
 public:
  Race() : state_(std::make_shared<State>()) {}
  Race(const Race&) = delete;
  Race& operator=(const Race&) = delete;

  // Starts, where nothing of theirs is pending, start_a(done_a) and start_b(done_b), where each
  // done_x(result) must be called exactly once, on the reactor thread (possibly right away).
  // Returns the result of one source: index 0 for A, 1 for B.
  template <class StartA, class StartB>
  boost::asio::awaitable<std::variant<A, B>> next(StartA&& start_a, StartB&& start_b) {
    auto st = state_;
    if (!st->a && !st->a_busy) {
      st->a_busy = true;
      start_a([st](A result) {
        st->a_busy = false;
        st->a.emplace(std::move(result));
        st->notify();
      });
    }
    if (!st->b && !st->b_busy) {
      st->b_busy = true;
      start_b([st](B result) {
        st->b_busy = false;
        st->b.emplace(std::move(result));
        st->notify();
      });
    }
    while (!st->a && !st->b) co_await st->waiter.wait(boost::asio::use_awaitable);
    bool take_a = st->a && (!st->b || coin_flip());
    if (take_a) {
      std::variant<A, B> out(std::in_place_index<0>, std::move(*st->a));
      st->a.reset();
      co_return out;
    }
    std::variant<A, B> out(std::in_place_index<1>, std::move(*st->b));
    st->b.reset();
    co_return out;
  }

 private:
  struct State {
    void notify() { waiter.wake(); }
    std::optional<A> a;
    std::optional<B> b;
    bool a_busy = false;
    bool b_busy = false;
    ParkedWaiter waiter;
  };
  // Shared with the completion callbacks, which may outlive the loop that owns the Race.
  std::shared_ptr<State> state_;
};

}  // namespace sarvik
