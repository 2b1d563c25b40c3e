#pragma once
// Blocking work (name resolution, file reads) runs on worker threads, never on the reactor.
// The waiting task sleeps on a timer of its own runtime, so shutting the runtime down drops the
// task at once, whatever the worker is doing; a result that comes back too late is discarded.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <type_traits>

#include "context/reactor_gate.h"

namespace sarvik {

// The worker threads of one reactor, for its blocking work. A worker starts when every running
// one is busy, up to a limit, and ends after a quiet spell, so an idle context keeps no threads
// but its reactor. The reactor stops its pool when its runtime has gone, so that nothing of the
// library runs on after sarvik_shutdown (a host may unload the library next).
class WorkerPool {
 public:
  WorkerPool();
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  void submit(std::function<void()> job);

  // Drops the jobs not yet started and ends every worker, joining them. A worker still inside a
  // job at `deadline` (a name lookup cannot be interrupted) is left to end by itself once the job
  // returns, and the library is kept loaded for the rest of the process (keep_library_loaded), so
  // that its code cannot be unmapped under it. Returns whether every worker was joined.
  bool stop(std::chrono::steady_clock::time_point deadline);

  struct State;

 private:
  std::shared_ptr<State> state_;
};

// The pool of the reactor whose thread is calling (set by the reactor thread itself).
void set_reactor_workers(WorkerPool* pool);

// Hands a job to the calling reactor's worker threads.
void submit_blocking(std::function<void()> job);

// Makes dlclose leave the library (and so the libraries it loaded) mapped for the rest of the
// process: for a thread of ours, or of a library we use, that cannot be joined in time.
void keep_library_loaded();

// Runs fn() on a worker thread; the calling task (on a reactor thread) resumes with its result,
// or with the exception fn() threw (a failed allocation, say), rethrown in the task.
// Name a capturing lambda before the co_await (`auto job = [s] {...}; co_await
// run_blocking(std::move(job));`), never inside it: docs/internals.md, coroutine pitfalls.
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
