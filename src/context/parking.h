#pragma once
// A coroutine suspended until code of ours wakes it (a Race result arriving, a host message).
// No I/O object of the runtime holds such a coroutine, so destroying the runtime would not drop
// it: every parked waiter is listed on its reactor thread, and the reactor drops them before its
// runtime goes. Waking posts the coroutine's continuation to the runtime's own queue, which
// costs no lock on the reactor thread (unlike cancelling a timer, which takes the epoll
// reactor's mutex twice).

#include <boost/asio/async_result.hpp>
#include <memory>
#include <utility>

namespace sarvik {

class ParkedWaiter {
 public:
  ParkedWaiter() = default;
  ParkedWaiter(const ParkedWaiter&) = delete;
  ParkedWaiter& operator=(const ParkedWaiter&) = delete;
  ~ParkedWaiter() { unlist(); }

  // Suspends until wake(). At most one wait at a time.
  template <class Token>
  auto wait(Token&& token) {
    return boost::asio::async_initiate<Token, void()>(
        [this](auto handler) {
          park(std::make_unique<Parked<decltype(handler)>>(std::move(handler)));
        },
        token);
  }

  // Resumes the parked coroutine through the runtime's queue; nothing when none is parked.
  void wake();
  bool parked() const { return static_cast<bool>(handler_); }

 private:
  // The suspended coroutine's continuation, type-erased (move-only, so no std::function).
  struct Continuation {
    virtual ~Continuation() = default;
    virtual void resume() = 0;
  };
  template <class Handler>
  struct Parked final : Continuation {
    explicit Parked(Handler h) : handler(std::move(h)) {}
    void resume() override { std::move(handler)(); }
    Handler handler;
  };

  friend void drop_parked_waiters();
  void park(std::unique_ptr<Continuation> handler);
  void unlist();

  std::unique_ptr<Continuation> handler_;
  bool listed_ = false;
  ParkedWaiter* prev_ = nullptr;
  ParkedWaiter* next_ = nullptr;
};

// Drops every waiter still parked on this thread, and with it its coroutine. The reactor calls
// it once its runtime has stopped, before destroying it.
void drop_parked_waiters();

}  // namespace sarvik
