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
#include <type_traits>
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
    start_idle<&State::a>(st, start_a);
    start_idle<&State::b>(st, start_b);
    while (!st->a.result && !st->b.result) co_await st->waiter.wait(boost::asio::use_awaitable);
    bool take_a = st->a.result && (!st->b.result || coin_flip());
    if (take_a) {
      std::variant<A, B> out(std::in_place_index<0>, std::move(*st->a.result));
      st->a.result.reset();
      co_return out;
    }
    std::variant<A, B> out(std::in_place_index<1>, std::move(*st->b.result));
    st->b.result.reset();
    co_return out;
  }

 private:
  // One source: its unclaimed result, and whether an operation of it is in flight.
  template <class T>
  struct Source {
    using Value = T;
    std::optional<T> result;
    bool busy = false;
  };
  struct State {
    void notify() { waiter.wake(); }
    Source<A> a;
    Source<B> b;
    ParkedWaiter waiter;
  };

  // Starts the source's operation unless one is in flight or its result waits to be claimed.
  // The source is a template argument, so that the completion holds nothing but the state.
  template <auto source, class Start>
  static void start_idle(const std::shared_ptr<State>& st, Start& start) {
    auto& src = (*st).*source;
    if (src.result || src.busy) return;
    src.busy = true;
    using T = typename std::remove_reference_t<decltype(src)>::Value;
    start([st](T result) {
      auto& done = (*st).*source;
      done.busy = false;
      done.result.emplace(std::move(result));
      st->notify();
    });
  }

  // Shared with the completion callbacks, which may outlive the loop that owns the Race.
  std::shared_ptr<State> state_;
};

}  // namespace sarvik
