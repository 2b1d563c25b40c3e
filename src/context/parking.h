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
          park(Handle(new Parked<decltype(handler)>(std::move(handler))));
        },
        token);
  }

  // Resumes the parked coroutine through the runtime's queue; nothing when none is parked.
  void wake();

 private:
  // The suspended coroutine's continuation, type-erased by two function pointers rather than
  // virtual functions (no vtable to check: sanitizers verify vtables through a pipe, which fails
  // when descriptors run out, and that is a state this library must survive).
  struct Continuation {
    void (*resume)(Continuation*);
    void (*destroy)(Continuation*);
  };
  struct Destroy {
    void operator()(Continuation* c) const { c->destroy(c); }
  };
  using Handle = std::unique_ptr<Continuation, Destroy>;
  template <class Handler>
  struct Parked : Continuation {
    explicit Parked(Handler h) : Continuation{&resume_fn, &destroy_fn}, handler(std::move(h)) {}
    static void resume_fn(Continuation* c) { std::move(static_cast<Parked*>(c)->handler)(); }
    static void destroy_fn(Continuation* c) { delete static_cast<Parked*>(c); }
    Handler handler;
  };

  friend void drop_parked_waiters();
  void park(Handle handler);
  void unlist();

  Handle handler_;
  bool listed_ = false;
  ParkedWaiter* prev_ = nullptr;
  ParkedWaiter* next_ = nullptr;
};

// Drops every waiter still parked on this thread, and with it its coroutine. The reactor calls
// it once its runtime has stopped, before destroying it.
void drop_parked_waiters();

}  // namespace sarvik
