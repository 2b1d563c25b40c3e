#pragma once
// A mutex for tasks of one reactor: lock() suspends the task, not the thread, until the mutex is
// free. Waiters get the mutex in the order they asked for it. Not for use across threads.

#include <algorithm>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <deque>
#include <memory>
#include <utility>

namespace sarvik {

class AsyncMutex {
 public:
  // Holds the mutex; releasing it hands the mutex to the next waiter.
  class Guard {
   public:
    Guard() = default;
    explicit Guard(AsyncMutex* m) : m_(m) {}
    Guard(Guard&& other) noexcept : m_(std::exchange(other.m_, nullptr)) {}
    Guard& operator=(Guard&& other) noexcept {
      if (this != &other) {
        unlock();
        m_ = std::exchange(other.m_, nullptr);
      }
      return *this;
    }
    ~Guard() { unlock(); }
    void unlock() {
      if (m_ != nullptr) std::exchange(m_, nullptr)->release();
    }

   private:
    AsyncMutex* m_ = nullptr;
  };

  AsyncMutex() = default;
  AsyncMutex(const AsyncMutex&) = delete;
  AsyncMutex& operator=(const AsyncMutex&) = delete;

  // The mutex must outlive the wait: callers keep their owner alive across the co_await.
  boost::asio::awaitable<Guard> lock() {
    if (!locked_) {
      locked_ = true;
      co_return Guard(this);
    }
    auto waiter = std::make_shared<Waiter>(co_await boost::asio::this_coro::executor);
    waiters_.push_back(waiter);
    // A task dropped while it waits (the runtime shutting down) leaves the queue, or passes the
    // mutex on if it had just been handed it.
    struct Leave {
      AsyncMutex* m;
      Waiter* w;
      ~Leave() {
        if (w->taken) return;
        if (w->granted) {
          m->release();
          return;
        }
        auto it = std::find_if(m->waiters_.begin(), m->waiters_.end(),
                               [this](const auto& p) { return p.get() == w; });
        if (it != m->waiters_.end()) m->waiters_.erase(it);
      }
    } leave{this, waiter.get()};
    while (!waiter->granted) {
      boost::system::error_code ec;
      co_await waiter->timer.async_wait(
          boost::asio::redirect_error(boost::asio::use_awaitable, ec));
    }
    waiter->taken = true;
    co_return Guard(this);
  }

  bool locked() const { return locked_; }

 private:
  struct Waiter {
    template <class Executor>
    explicit Waiter(const Executor& ex) : timer(ex, boost::asio::steady_timer::time_point::max()) {}
    boost::asio::steady_timer timer;
    bool granted = false;  // the mutex was handed to this waiter
    bool taken = false;    // ... and its task has resumed with it
  };

  void release() {
    if (waiters_.empty()) {
      locked_ = false;
      return;
    }
    // The mutex passes straight to the first waiter: it stays locked in between.
    auto next = std::move(waiters_.front());
    waiters_.pop_front();
    next->granted = true;
    next->timer.cancel();
  }

  bool locked_ = false;
  std::deque<std::shared_ptr<Waiter>> waiters_;
};

}  // namespace sarvik
