// The worker pool of a reactor: stopping it joins its threads, drops the jobs not yet started,
// and gives up on a job that outlasts the deadline without waiting for it.

#include <dirent.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <future>
#include <memory>
#include <string>
#include <thread>

#include "context/blocking.h"

namespace {

using sarvik::WorkerPool;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// The live threads of the process. A sanitizer's runtime may start one of its own with the first
// thread the process makes, so one is made and joined before the first count. A thread that has
// just been joined can still be listed for a moment, dead or a zombie: those are not counted.
int threads() {
  static const bool warmed_up = [] {
    std::thread([] {}).join();
    return true;
  }();
  (void)warmed_up;
  int n = 0;
  DIR* d = ::opendir("/proc/self/task");
  while (dirent* e = d ? ::readdir(d) : nullptr) {
    if (e->d_name[0] == '.') continue;
    std::ifstream stat(std::string("/proc/self/task/") + e->d_name + "/stat");
    std::string line;
    std::getline(stat, line);
    // The state follows the parenthesised name: "tid (name) S ...".
    auto close = line.rfind(')');
    char state = close != std::string::npos && close + 2 < line.size() ? line[close + 2] : 'X';
    n += state != 'Z' && state != 'X' && state != 'x';
  }
  if (d) ::closedir(d);
  return n;
}

// Waits until the process has `want` live threads; false if it does not within the limit.
bool threads_reach(int want, std::chrono::milliseconds limit = 10s) {
  auto end = Clock::now() + limit;
  while (threads() != want) {
    if (Clock::now() > end) return false;
    std::this_thread::yield();
  }
  return true;
}

// Sets its promise when destroyed: tells when a job's captures are released.
struct Token {
  std::promise<void> gone;
  ~Token() { gone.set_value(); }
};

// A job that waits until `release` is set; `started` counts the ones that began.
auto blocker(std::shared_future<void> release, std::shared_ptr<std::atomic<int>> started) {
  return [release, started] {
    started->fetch_add(1);
    release.wait();
  };
}

bool wait_count(const std::atomic<int>& n, int want, std::chrono::milliseconds limit = 10s) {
  auto end = Clock::now() + limit;
  while (n.load() < want) {
    if (Clock::now() > end) return false;
    std::this_thread::yield();
  }
  return true;
}

TEST(WorkerPool, StopJoinsIdleWorkersAtOnce) {
  const int before = threads();
  WorkerPool pool;
  std::promise<void> ran;
  pool.submit([&ran] { ran.set_value(); });
  ASSERT_EQ(ran.get_future().wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(threads_reach(before + 1));
  // The worker now idles; stopping must not wait for its idle spell to run out.
  auto start = Clock::now();
  EXPECT_TRUE(pool.stop(Clock::now() + 5s));
  EXPECT_LT(Clock::now() - start, 1s);
  EXPECT_TRUE(threads_reach(before));
}

TEST(WorkerPool, StopDropsJobsNotYetStarted) {
  const int before = threads();
  WorkerPool pool;
  std::promise<void> release;
  auto started = std::make_shared<std::atomic<int>>(0);
  // Every worker (32 at most) busy, then three more jobs that have to wait for one.
  auto shared = release.get_future().share();
  for (int i = 0; i < 32; ++i) pool.submit(blocker(shared, started));
  ASSERT_TRUE(wait_count(*started, 32));
  std::atomic<int> queued_ran{0};
  std::vector<std::future<void>> released;
  for (int i = 0; i < 3; ++i) {
    auto token = std::make_shared<Token>();
    released.push_back(token->gone.get_future());
    pool.submit([token, &queued_ran] { queued_ran.fetch_add(1); });
  }
  EXPECT_TRUE(threads_reach(before + 32));

  bool joined_all = false;
  std::thread stopper([&] { joined_all = pool.stop(Clock::now() + 10s); });
  // The queued jobs are released before stop waits for the busy ones.
  bool dropped = true;
  for (auto& f : released) dropped = dropped && f.wait_for(10s) == std::future_status::ready;
  release.set_value();
  stopper.join();
  EXPECT_TRUE(dropped);
  EXPECT_TRUE(joined_all);
  EXPECT_EQ(queued_ran.load(), 0);
  EXPECT_EQ(*started, 32);
  EXPECT_TRUE(threads_reach(before));
}

TEST(WorkerPool, JobOutlastingTheDeadlineIsLeftToEndByItself) {
  const int before = threads();
  auto pool = std::make_unique<WorkerPool>();
  std::promise<void> release;
  auto started = std::make_shared<std::atomic<int>>(0);
  auto token = std::make_shared<Token>();
  auto captures_gone = token->gone.get_future();
  auto shared = release.get_future().share();
  pool->submit([shared, started, token] {
    started->fetch_add(1);
    shared.wait();
  });
  token.reset();
  ASSERT_TRUE(wait_count(*started, 1));

  auto start = Clock::now();
  EXPECT_FALSE(pool->stop(Clock::now() + 100ms));
  auto took = Clock::now() - start;
  EXPECT_GE(took, 100ms);
  EXPECT_LT(took, 2s);
  pool.reset();  // the pool may go; the worker keeps what it needs

  // Once its job returns, the worker ends on its own.
  release.set_value();
  ASSERT_EQ(captures_gone.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(threads_reach(before));
}

}  // namespace
