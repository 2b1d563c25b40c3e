#include "context/blocking.h"

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

namespace sarvik {
namespace {

// Workers start when every running one is busy, up to a limit, and end after a quiet spell, so an
// idle process keeps no threads. They are detached: nothing ever waits for a job to finish.
class WorkerPool {
 public:
  void submit(std::function<void()> job) {
    std::lock_guard lock(mutex_);
    jobs_.push_back(std::move(job));
    if (static_cast<std::size_t>(idle_) < jobs_.size() && threads_ < kMaxThreads) {
      ++threads_;
      std::thread([this] { run(); }).detach();
    } else {
      cv_.notify_one();
    }
  }

 private:
  static constexpr int kMaxThreads = 32;
  static constexpr std::chrono::seconds kIdleExit{10};

  void run() {
    std::unique_lock lock(mutex_);
    for (;;) {
      ++idle_;
      bool got = cv_.wait_for(lock, kIdleExit, [&] { return !jobs_.empty(); });
      --idle_;
      if (!got) {
        --threads_;
        return;
      }
      auto job = std::move(jobs_.front());
      jobs_.pop_front();
      lock.unlock();
      // A job that throws must not end the process (run_blocking's jobs hand their exception to
      // the waiting task; this is the last line for any other).
      try {
        job();
      } catch (...) {
      }
      job = nullptr;
      lock.lock();
    }
  }

  std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> jobs_;
  int threads_ = 0;
  int idle_ = 0;
};

}  // namespace

void submit_blocking(std::function<void()> job) {
  // Never destroyed: detached workers may still be using it while the process exits.
  static WorkerPool* pool = new WorkerPool;
  pool->submit(std::move(job));
}

}  // namespace sarvik
