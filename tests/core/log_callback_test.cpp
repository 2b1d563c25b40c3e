// Log records routed into the host: sarvik_set_log_callback and sarvik_set_log_filter. Both set
// process-wide state, so every case runs in a child process of its own.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "context/log.h"
#include "sarvik.h"
#include "support/child.h"
#include "support/host.h"
#include "support/net.h"

namespace {

using namespace sarvik::test;

struct Record {
  SarvikLogLevel level;
  std::string target;
  std::string message;
  std::thread::id thread;
};

struct Collected {
  std::mutex mutex;
  std::vector<Record> records;
};

void collect(void* user, SarvikLogLevel level, const char* target, const char* message) {
  auto* c = static_cast<Collected*>(user);
  std::lock_guard lock(c->mutex);
  c->records.push_back({level, target, message, std::this_thread::get_id()});
}

const Record* find(const std::vector<Record>& records, SarvikLogLevel level,
                   const std::string& target, const std::string& message) {
  auto it = std::find_if(records.begin(), records.end(), [&](const Record& r) {
    return r.level == level && r.target == target && r.message == message;
  });
  return it == records.end() ? nullptr : &*it;
}

void require(bool ok, const std::string& what) {
  if (!ok) throw std::runtime_error(what);
}

TEST(LogCallback, TakesRecordsFromHostAndReactorThreadsInsteadOfStderr) {
  auto r = run_child(
      [] {
        Collected got;
        sarvik_set_log_callback(collect, &got);  // before the first context: kept for it
        ::SarvikContext* ctx = sarvik_init();
        std::string refused = loopback_address(free_port());
        SarvikHandle h = sarvik_open_tcp(ctx, refused.c_str());
        require(poll_until(ctx, h, SARVIK_STATUS_ERROR) == SARVIK_STATUS_ERROR, "no error");
        sarvik_shutdown(ctx);
        sarvik_set_log_callback(nullptr, nullptr);

        // Every call has returned: the records are complete and no longer written to.
        const auto main = std::this_thread::get_id();
        const Record* start = find(got.records, SARVIK_LOG_INFO, "sarvik::context",
                                   "Runtime starting");
        require(start != nullptr, "no Runtime starting");
        require(start->thread != main, "Runtime starting not from the reactor thread");
        const Record* connecting = find(got.records, SARVIK_LOG_INFO, "sarvik::context::tcpfuncs",
                                        "TCP client attempting to connect to " + refused);
        require(connecting != nullptr && connecting->thread != main, "no reactor tcp record");
        const Record* failed = find(got.records, SARVIK_LOG_ERROR, "sarvik::context",
                                    "Socket error: Connection refused (os error 111)");
        require(failed != nullptr, "no Socket error record");
        require(failed->thread == main, "Socket error not from the host thread");
        require(find(got.records, SARVIK_LOG_INFO, "sarvik", "Requested ctx close!") != nullptr,
                "no sarvik record");
        // The filter still applies: nothing below Info was made.
        require(std::none_of(got.records.begin(), got.records.end(),
                             [](const Record& r) { return r.level > SARVIK_LOG_INFO; }),
                "a record below the filter");

        // Back to stderr: the second context's start is written there.
        ::SarvikContext* again = sarvik_init();
        sarvik_shutdown(again);
      },
      {{"SARVIK_LOG", "info"}, {"SARVIK_LOG_STYLE", "never"}});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  auto lines = log_lines(r.err);
  EXPECT_EQ(count_log(lines, "INFO", "sarvik::context", "Runtime starting"), 1) << r.err;
  EXPECT_EQ(count_log(lines, "ERROR", "sarvik::context",
                      "Socket error: Connection refused (os error 111)"),
            0)
      << r.err;
}

TEST(LogFilter, SetFromCodeReplacesTheEnvironmentAndActsAtOnce) {
  auto r = run_child(
      [] {
        sarvik_set_log_filter("warn,sarvik::context=info");  // before the first context
        ::SarvikContext* ctx = sarvik_init();
        sarvik_close_all(ctx);  // Info, sarvik::context: shown
        sarvik_shutdown(ctx);   // its "Requested ctx close!" is Info on sarvik: not shown
        sarvik_set_log_filter("off");
        ctx = sarvik_init();
        sarvik_shutdown(ctx);
        sarvik_set_log_filter("");  // errors only, as with SARVIK_LOG unset
        ctx = sarvik_init();
        std::string refused = loopback_address(free_port());
        SarvikHandle h = sarvik_open_tcp(ctx, refused.c_str());
        require(poll_until(ctx, h, SARVIK_STATUS_ERROR) == SARVIK_STATUS_ERROR, "no error");
        sarvik_shutdown(ctx);
      },
      {{"SARVIK_LOG", "off"}, {"SARVIK_LOG_STYLE", "never"}});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  auto lines = log_lines(r.err);
  EXPECT_EQ(count_log(lines, "INFO", "sarvik::context", "Runtime starting"), 1) << r.err;
  EXPECT_EQ(count_log(lines, "INFO", "sarvik::context", "Closing all sockets!"), 2) << r.err;
  EXPECT_EQ(count_log(lines, "INFO", "sarvik", "Requested ctx close!"), 0) << r.err;
  EXPECT_EQ(count_log(lines, "ERROR", "sarvik::context",
                      "Socket error: Connection refused (os error 111)"),
            1)
      << r.err;
  EXPECT_EQ(count_log(lines, "INFO", "sarvik::context", "Runtime shut down"), 1) << r.err;
}

// A callback being replaced while other threads log: calls never overlap, and none of a replaced
// callback runs once the replacing call has returned (its user data is marked retired then).
struct Slot {
  std::atomic<bool> retired{false};
};
std::atomic<int> g_inside{0};
std::atomic<int> g_overlaps{0};
std::atomic<int> g_late_calls{0};
std::atomic<long> g_calls{0};

void checking(void* user, SarvikLogLevel, const char*, const char*) {
  if (g_inside.fetch_add(1) != 0) g_overlaps.fetch_add(1);
  if (static_cast<Slot*>(user)->retired.load()) g_late_calls.fetch_add(1);
  g_calls.fetch_add(1);
  g_inside.fetch_sub(1);
}

TEST(LogCallback, ReplacingWaitsForACallInProgress) {
  auto r = run_child(
      [] {
        ::SarvikContext* ctx = sarvik_init();  // installs the logger
        std::atomic<bool> stop{false};
        std::vector<std::thread> loggers;
        for (int i = 0; i < 4; ++i) {
          loggers.emplace_back([&stop] {
            while (!stop.load()) sarvik::log::info(sarvik::log::Target::Context, "busy");
          });
        }
        std::vector<std::unique_ptr<Slot>> slots;
        // Until the loggers have made plenty of calls, at most for a few seconds.
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        for (int i = 0; (i < 2000 || g_calls.load() < 20000) &&
                        std::chrono::steady_clock::now() < deadline;
             ++i) {
          slots.push_back(std::make_unique<Slot>());
          sarvik_set_log_callback(checking, slots.back().get());
          if (slots.size() > 1) slots[slots.size() - 2]->retired.store(true);
        }
        sarvik_set_log_callback(nullptr, nullptr);
        slots.back()->retired.store(true);
        stop.store(true);
        for (auto& t : loggers) t.join();
        sarvik_shutdown(ctx);
        require(g_calls.load() >= 20000, "too few calls");
        require(g_overlaps.load() == 0, "overlapping calls");
        require(g_late_calls.load() == 0, "a replaced callback was called");
      },
      {{"SARVIK_LOG", "off,sarvik::context=info"}, {"SARVIK_LOG_STYLE", "never"}});
  ASSERT_EQ(r.exit_code, 0) << r.err.substr(0, 2000);
}

}  // namespace
