// Context lifecycle: close, close_all and shutdown, independent and process-wide contexts.

#include <gtest/gtest.h>

#include <chrono>

#include "support/child.h"
#include "support/host.h"
#include "support/scripted.h"

namespace {

using namespace sarvik;
using namespace sarvik::test;
using Clock = std::chrono::steady_clock;

bool next_is_disconnect(ReactorReceiver& rx) {
  std::optional<SarvikMessage> m;
  return rx.try_receive(m) == QueuePoll::Message &&
         std::holds_alternative<Disconnect>(*m);
}

TEST(Close, QueuesDisconnectAndInvalidatesTheHandle) {
  ::SarvikContext* c = sarvik_init();
  Scripted s = open_scripted(c);
  sarvik_close(c, s.handle);
  EXPECT_EQ(sarvik_status(c, s.handle), SARVIK_STATUS_INVALID_HANDLE);
  EXPECT_TRUE(next_is_disconnect(s.channels.rx));
  std::optional<SarvikMessage> m;
  EXPECT_EQ(s.channels.rx.try_receive(m), QueuePoll::Closed);
  // The slot comes back with a version two higher.
  Scripted again = open_scripted(c);
  EXPECT_EQ(again.handle, 0x0000000300000001u);
  sarvik_shutdown(c);
}

TEST(Close, FullQueueDoesNotHoldTheHostBeyondTheBound) {
  ::SarvikContext* c = sarvik_init();
  Scripted s = open_scripted(c);  // the "task" takes nothing, like one still connecting
  for (int i = 0; i < 150; ++i) sarvik_send(c, s.handle, "x");
  auto start = Clock::now();
  sarvik_close(c, s.handle);
  auto took = Clock::now() - start;
  EXPECT_LT(took, std::chrono::milliseconds(1000));
  EXPECT_GE(took, kCloseWaitLimit);
  EXPECT_EQ(sarvik_status(c, s.handle), SARVIK_STATUS_INVALID_HANDLE);
  // The hundred accepted messages are still there, then the queue is closed: the task sees the
  // close without the dropped Disconnect.
  std::optional<SarvikMessage> m;
  int n = 0;
  while (s.channels.rx.try_receive(m) == QueuePoll::Message) ++n;
  EXPECT_EQ(n, 100);
  EXPECT_EQ(s.channels.rx.try_receive(m), QueuePoll::Closed);
  sarvik_shutdown(c);
}

TEST(Close, LogsWhenTheTaskIsAlreadyGone) {
  auto r = run_child(
      [] {
        ::SarvikContext* c = sarvik_init();
        Scripted ended = open_scripted(c);
        { ReactorChannels gone = std::move(ended.channels); }
        sarvik_close(c, ended.handle);  // ended, not yet seen by an update: tries and logs

        Scripted closed = open_scripted(c);
        send_disconnect(std::move(closed.channels.tx));
        sarvik_update(c, closed.handle);  // Closed: channels released
        sarvik_close(c, closed.handle);   // sends nothing, only the Debug line

        // Closed by the even value below its handle, which names the same socket (1v5).
        Scripted even = open_scripted(c);
        sarvik_close(c, even.handle & ~(std::uint64_t{1} << 32));
        sarvik_shutdown(c);
      },
      {{"SARVIK_LOG", "debug"}});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  auto warn = lines_with(r.err, "Socket already closed from other end: channel closed");
  ASSERT_EQ(warn.size(), 1u) << r.err;
  EXPECT_NE(warn[0].find("WARN  sarvik::context]"), std::string::npos);
  EXPECT_EQ(lines_with(r.err, "Removing handle: SocketHandle(1v1)").size(), 1u);
  EXPECT_EQ(lines_with(r.err, "Removing handle: SocketHandle(1v3)").size(), 1u);
  EXPECT_EQ(lines_with(r.err, "Removing handle: SocketHandle(1v5)").size(), 1u) << r.err;
  EXPECT_EQ(lines_with(r.err, "SocketHandle(1v4)").size(), 0u) << r.err;
}

TEST(CloseAll, DisconnectsEverySocketAndReusesSlotsFromTheTop) {
  ::SarvikContext* c = sarvik_init();
  std::vector<Scripted> sockets;
  for (int i = 0; i < 3; ++i) sockets.push_back(open_scripted(c));
  sarvik_close_all(c);
  for (auto& s : sockets) {
    EXPECT_EQ(sarvik_status(c, s.handle), SARVIK_STATUS_INVALID_HANDLE);
    EXPECT_TRUE(next_is_disconnect(s.channels.rx));
  }
  EXPECT_EQ(open_scripted(c).handle, 0x0000000300000003u);
  EXPECT_EQ(open_scripted(c).handle, 0x0000000300000002u);
  EXPECT_EQ(open_scripted(c).handle, 0x0000000300000001u);
  EXPECT_EQ(open_scripted(c).handle, 0x0000000100000004u);
  sarvik_shutdown(c);
}

// Sockets whose tasks take nothing (like ones still connecting) with full queues: close_all and
// shutdown wait for room once, not once per socket, and each task still finds its queue closed
// behind the messages that were waiting.
TEST(CloseAll, FullQueuesHoldTheHostForOneBoundInAll) {
  struct Case {
    const char* what;
    void (*run)(::SarvikContext*);
    std::chrono::milliseconds bound;
  };
  const Case cases[] = {
      // At most kCloseWaitLimit (100 ms) in all.
      {"close_all", [](::SarvikContext* c) { sarvik_close_all(c); },
       std::chrono::milliseconds(1000)},
      // About 200 ms of grace plus at most 200 ms to stop the runtime.
      {"shutdown", [](::SarvikContext* c) { sarvik_shutdown(c); }, std::chrono::milliseconds(1500)},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    ::SarvikContext* c = sarvik_init();
    std::vector<Scripted> stalled;
    for (int i = 0; i < 20; ++i) {
      stalled.push_back(open_scripted(c));
      for (int m = 0; m < 101; ++m) sarvik_send(c, stalled.back().handle, "x");
    }
    auto start = Clock::now();
    k.run(c);
    auto took = Clock::now() - start;
    EXPECT_LT(took, k.bound) << std::chrono::duration<double, std::milli>(took).count() << " ms";
    for (Scripted& s : stalled) {
      std::optional<SarvikMessage> m;
      int texts = 0;
      while (s.channels.rx.try_receive(m) == QueuePoll::Message) {
        texts += std::holds_alternative<Text>(*m);
      }
      EXPECT_EQ(texts, 100);
      EXPECT_EQ(s.channels.rx.try_receive(m), QueuePoll::Closed);
    }
    if (std::string_view(k.what) != "shutdown") sarvik_shutdown(c);
  }
}

TEST(Shutdown, DisconnectsBeforeStoppingAndLogsInOrder) {
  auto r = run_child(
      [] {
        ::SarvikContext* c = sarvik_init();
        sarvik_close_all(c);  // empty: only its log line
        Scripted s = open_scripted(c);
        auto start = Clock::now();
        sarvik_shutdown(c);
        auto took = Clock::now() - start;
        if (!next_is_disconnect(s.channels.rx)) throw std::runtime_error("no Disconnect");
        // 200 ms grace, then the runtime stops at once.
        if (took < std::chrono::milliseconds(190) || took > std::chrono::milliseconds(2000)) {
          throw std::runtime_error("shutdown took too long or too short");
        }
      },
      {{"SARVIK_LOG", "info"}});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(lines_with(r.err, "INFO  sarvik::context] Runtime starting").size(), 1u);
  std::vector<std::string> order = {
      "Closing all sockets!",     "Requested ctx close!",          "Starting shutdown",
      "Closing all sockets!",     "All sockets should be closed?", "Runtime shut down",
      "Thread should be joined?", "Everything should be dead now!"};
  std::size_t at = 0;
  for (const auto& want : order) {
    std::size_t found = r.err.find(want, at);
    ASSERT_NE(found, std::string::npos) << "missing in order: " << want << "\n" << r.err;
    at = found + want.size();
  }
  EXPECT_EQ(lines_with(r.err, "Requested ctx close!")[0].find("INFO  sarvik]"), 22u);
}

TEST(Shutdown, TasksStillRunningAreDropped) {
  ::SarvikContext* c = sarvik_init();
  sarvik::SarvikContext& ctx = *c;
  auto alive = std::make_shared<int>(0);
  std::weak_ptr<int> watch = alive;
  // A task that ignores its queue and sleeps forever holds `alive`.
  ctx.open_socket([alive = std::move(alive)](ReactorChannels ch) {
    return [](std::shared_ptr<int> keep, ReactorChannels ch) -> boost::asio::awaitable<void> {
      boost::asio::steady_timer t(*current_reactor(), std::chrono::hours(1));
      co_await t.async_wait(boost::asio::use_awaitable);
      (void)keep;
      (void)ch;
    }(alive, std::move(ch));
  });
  sarvik_shutdown(c);
  EXPECT_TRUE(watch.expired());
}

TEST(Contexts, TwoAreIndependent) {
  ::SarvikContext* a = sarvik_init();
  ::SarvikContext* b = sarvik_init();
  Scripted sa = open_scripted(a);
  Scripted sb = open_scripted(b);
  EXPECT_EQ(sa.handle, sb.handle);  // separate tables
  sarvik_shutdown(a);
  ASSERT_TRUE(sb.channels.tx.send(Text{"still here"}));
  EXPECT_EQ(sarvik_update(b, sb.handle), SARVIK_STATUS_OPEN_HAS_DATA);
  EXPECT_EQ(slot(b, sb.handle), "still here");
  sarvik_shutdown(b);
}

const Environment kWarn = {{"SARVIK_LOG", "warn"}};

// A child body: a context made by sarvik_init and then one made by `second`, shut down in the
// reverse order.
template <::SarvikContext* (*second)()>
void init_then() {
  ::SarvikContext* a = sarvik_init();
  ::SarvikContext* b = second();
  sarvik_shutdown(b);
  sarvik_shutdown(a);
}

TEST(Contexts, SecondContextWarnsOnce) {
  auto r = run_child(init_then<sarvik_init>, kWarn);
  ASSERT_EQ(r.exit_code, 0);
  auto w = lines_with(r.err,
                      "Multiple contexts created!: attempted to set a logger after "
                      "the logging system was already initialized");
  EXPECT_EQ(w.size(), 1u) << r.err;
}

TEST(Contexts, StaticContextIsCreatedOnceAndAfreshAfterShutdown) {
  auto r = run_child(
      [] {
        ::SarvikContext* a = sarvik_get_or_init_static();
        if (sarvik_get_or_init_static() != a) throw std::runtime_error("not the same");
        Scripted s = open_scripted(a);
        sarvik_shutdown(a);
        ::SarvikContext* b = sarvik_get_or_init_static();
        // A fresh, working context (the old table is gone: the first handle again).
        Scripted t = open_scripted(b);
        if (t.handle != 0x0000000100000001u) throw std::runtime_error("not fresh");
        (void)t.channels.tx.send(Connect{});
        if (sarvik_update(b, t.handle) != SARVIK_STATUS_OPEN_IDLE) throw std::runtime_error("dead");
        sarvik_shutdown(b);
      },
      kWarn);
  ASSERT_EQ(r.exit_code, 0) << r.err;
  // Both creations warn, the first context of the process included; only the second context
  // finds a logger installed before it.
  EXPECT_EQ(lines_with(r.err, "WARN  sarvik] INITIALIZING HACK STATIC CONTEXT").size(), 2u)
      << r.err;
  EXPECT_EQ(lines_with(r.err, "Multiple contexts created!").size(), 1u) << r.err;
  auto lines = log_lines(r.err);
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines[0].message, "INITIALIZING HACK STATIC CONTEXT") << r.err;
}

TEST(Contexts, StaticContextAfterAnotherWarnsOfBoth) {
  auto r = run_child(init_then<sarvik_get_or_init_static>, kWarn);
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(lines_with(r.err, "WARN  sarvik] INITIALIZING HACK STATIC CONTEXT").size(), 1u)
      << r.err;
  EXPECT_EQ(lines_with(r.err, "WARN  sarvik::context] Multiple contexts created!").size(), 1u)
      << r.err;
}

TEST(Contexts, DestroyedWithoutShutdownStopsItsThread) {
  auto* ctx = new sarvik::SarvikContext();
  auto start = Clock::now();
  delete ctx;  // must not hang
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(2));
}

}  // namespace
