#include "context/blocking.h"

#include <dlfcn.h>

#include <condition_variable>
#include <deque>
#include <list>
#include <mutex>
#include <stdexcept>
#include <system_error>
#include <thread>

namespace sarvik {

struct WorkerPool::State {
  struct Worker {
    std::thread thread;
    bool done = false;  // has left its loop: joining it does not wait for a job
  };

  std::mutex mutex;
  std::condition_variable work;  // workers wait here for a job or the stop
  std::condition_variable left;  // stop waits here for workers to leave their loop
  std::deque<std::function<void()>> jobs;
  // A list, so that a worker's entry stays where it is while others come and go.
  std::list<Worker> workers;
  std::size_t waiting = 0;  // workers waiting for a job
  bool stopping = false;

  // Takes the entries of the workers that have left their loop, to be joined outside the lock.
  std::list<Worker> take_done_locked() {
    std::list<Worker> done;
    for (auto it = workers.begin(); it != workers.end();) {
      auto next = std::next(it);
      if (it->done && it->thread.joinable()) done.splice(done.end(), workers, it);
      it = next;
    }
    return done;
  }
};

namespace {

constexpr std::size_t kMaxThreads = 32;
constexpr std::chrono::seconds kIdleExit{10};

thread_local WorkerPool* tl_workers = nullptr;

void join_all(std::list<WorkerPool::State::Worker>& done) {
  for (auto& w : done) w.thread.join();
}

// A worker's life. It holds the state, so that one left running by stop() finds it still there.
void work(std::shared_ptr<WorkerPool::State> st, WorkerPool::State::Worker* self) {
  std::unique_lock lock(st->mutex);
  for (;;) {
    ++st->waiting;
    bool got =
        st->work.wait_for(lock, kIdleExit, [&] { return st->stopping || !st->jobs.empty(); });
    --st->waiting;
    if (!got || st->stopping) break;
    auto job = std::move(st->jobs.front());
    st->jobs.pop_front();
    lock.unlock();
    // A job that throws must not end the process; run_blocking's jobs report to their task.
    try {
      job();
    } catch (...) {
    }
    job = nullptr;  // its captures go here, outside the lock
    lock.lock();
  }
  self->done = true;
  st->left.notify_all();
}

}  // namespace

WorkerPool::WorkerPool() : state_(std::make_shared<State>()) {}

WorkerPool::~WorkerPool() { stop(std::chrono::steady_clock::now()); }

void WorkerPool::submit(std::function<void()> job) {
  State& st = *state_;
  std::list<State::Worker> done;
  {
    std::lock_guard lock(st.mutex);
    done = st.take_done_locked();
    st.jobs.push_back(std::move(job));
    if (st.waiting < st.jobs.size() && st.workers.size() < kMaxThreads) {
      State::Worker& w = st.workers.emplace_back();
      try {
        w.thread = std::thread(work, state_, &w);
      } catch (const std::system_error&) {
        st.workers.pop_back();
        // Without any worker the job would never run: the caller learns it now instead.
        if (st.workers.empty()) {
          st.jobs.pop_back();
          throw;
        }
      }
    } else {
      st.work.notify_one();
    }
  }
  join_all(done);
}

bool WorkerPool::stop(std::chrono::steady_clock::time_point deadline) {
  State& st = *state_;
  std::deque<std::function<void()>> dropped;
  {
    std::lock_guard lock(st.mutex);
    st.stopping = true;
    dropped.swap(st.jobs);
    st.work.notify_all();
  }
  dropped.clear();  // what they hold goes now, not after the wait
  std::list<State::Worker> done;
  bool joined_all = true;
  {
    std::unique_lock lock(st.mutex);
    st.left.wait_until(lock, deadline, [&] {
      for (const auto& w : st.workers) {
        if (w.thread.joinable() && !w.done) return false;
      }
      return true;
    });
    done = st.take_done_locked();
    for (auto& w : st.workers) {
      if (!w.thread.joinable()) continue;
      // Still inside its job: it ends by itself when the job returns. Its entry stays.
      w.thread.detach();
      joined_all = false;
    }
  }
  join_all(done);
  if (!joined_all) keep_library_loaded();
  return joined_all;
}

void set_reactor_workers(WorkerPool* pool) { tl_workers = pool; }

void submit_blocking(std::function<void()> job) {
  if (tl_workers == nullptr) throw std::logic_error("blocking work outside a reactor thread");
  tl_workers->submit(std::move(job));
}

void keep_library_loaded() {
  static std::once_flag once;
  std::call_once(once, [] {
    Dl_info info{};
    if (::dladdr(reinterpret_cast<void*>(&keep_library_loaded), &info) == 0 ||
        info.dli_fname == nullptr) {
      return;
    }
    // Never closed: this reference, and RTLD_NODELETE, keep the library mapped.
    (void)::dlopen(info.dli_fname, RTLD_NOW | RTLD_NOLOAD | RTLD_NODELETE);
  });
}

}  // namespace sarvik
