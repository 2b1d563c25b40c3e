#pragma once
// Blocking work (name resolution, file reads) runs on worker threads, never on the reactor.
// The waiting task sleeps on a timer of its own runtime, so shutting the runtime down drops the
// task at once, whatever the worker is doing; a result that comes back too late is discarded.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <type_traits>

#include "context/reactor_gate.h"

namespace sarvik {

// Hands a job to the process's worker threads (started on demand, ended when idle).
void submit_blocking(std::function<void()> job);

// Runs fn() on a worker thread; the calling task (on a reactor thread) resumes with its result,
// or with the exception fn() threw (a failed allocation, say), rethrown in the task.
// Name a capturing lambda before the co_await (`auto job = [s] {...}; co_await
// run_blocking(std::move(job));`): GCC 12 miscompiles one written inside the co_await expression,
// and the worker then frees a captured string's storage that lies in the caller's frame.
template <class Fn>
boost::asio::awaitable<std::invoke_result_t<Fn&>> run_blocking(Fn fn) {
  using R = std::invoke_result_t<Fn&>;
  struct Slot {
    std::optional<R> result;
    std::exception_ptr failure;
    boost::asio::steady_timer* timer = nullptr;  // reactor thread only
  };
  auto slot = std::make_shared<Slot>();
  boost::asio::steady_timer timer(*current_reactor(), boost::asio::steady_timer::time_point::max());
  slot->timer = &timer;
  struct Detach {
    Slot* slot;
    ~Detach() { slot->timer = nullptr; }
  } detach{slot.get()};

  submit_blocking([slot, gate = current_reactor_gate(), fn = std::move(fn)]() mutable {
    std::shared_ptr<R> result;
    std::exception_ptr failure;
    try {
      result = std::make_shared<R>(fn());
    } catch (...) {
      failure = std::current_exception();
    }
    gate->post([slot, result, failure] {
      if (failure) {
        slot->failure = failure;
      } else {
        slot->result.emplace(std::move(*result));
      }
      if (slot->timer) slot->timer->cancel();
    });
  });
  while (!slot->result && !slot->failure) {
    boost::system::error_code ec;
    co_await timer.async_wait(boost::asio::redirect_error(boost::asio::use_awaitable, ec));
  }
  if (slot->failure) std::rethrow_exception(slot->failure);
  co_return std::move(*slot->result);
}

}  // namespace sarvik
