// The two queues of a socket: capacity, order, closing in both directions, and the helpers.

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include "context/budget.h"
#include "context/channels.h"
#include "context/error.h"
#include "context/log.h"
#include "context/parking.h"
#include "support/child.h"

namespace {

using namespace sarvik;
using namespace std::chrono_literals;
using namespace sarvik::test;

// Gives a marker text for an empty optional or another kind of message, so that a comparison fails
// with a readable value instead of std::get throwing.
std::string text_of(const std::optional<SarvikMessage>& m) {
  return m && std::holds_alternative<Text>(*m) ? std::get<Text>(*m).text : "<not text>";
}

TEST(HostToReactorQueue, HoldsOneHundredInOrderAndDropsTheNext) {
  auto [host, reactor] = create_channels();
  for (int i = 0; i < 100; ++i) EXPECT_TRUE(host.tx.try_send(Text{std::to_string(i)}));
  // The capacity is exact: 100 messages are in, numbered 0 to 99, and this one is refused without
  // disturbing them, as the loop below confirms.
  EXPECT_FALSE(host.tx.try_send(Text{"100"}));
  std::optional<SarvikMessage> m;
  for (int i = 0; i < 100; ++i) {
    ASSERT_EQ(reactor.rx.try_receive(m), QueuePoll::Message);
    EXPECT_EQ(text_of(m), std::to_string(i));
  }
  EXPECT_EQ(reactor.rx.try_receive(m), QueuePoll::Empty);
  // Room again once taken.
  EXPECT_TRUE(host.tx.try_send(Text{"again"}));
}

// Closing does not discard what is queued: the task first gets the message sent before the host
// went, and only then sees Closed.
TEST(HostToReactorQueue, ClosesForTheTaskOnceHostEndIsGoneAndDrained) {
  auto [host, reactor] = create_channels();
  ASSERT_TRUE(host.tx.try_send(Text{"last"}));
  { HostChannels gone = std::move(host); }
  std::optional<SarvikMessage> m;
  EXPECT_EQ(reactor.rx.try_receive(m), QueuePoll::Message);
  EXPECT_EQ(text_of(m), "last");
  EXPECT_EQ(reactor.rx.try_receive(m), QueuePoll::Closed);
}

// Here the receiving end goes first. The plain send reports false, and the bounded one reports
// Closed, which the host can tell from TimedOut.
TEST(HostToReactorQueue, SendAfterTaskEndIsDropped) {
  auto [host, reactor] = create_channels();
  { ReactorChannels gone = std::move(reactor); }
  EXPECT_FALSE(host.tx.try_send(Text{"x"}));
  EXPECT_EQ(host.tx.send_within(Disconnect{}, 50ms), HostSender::SendResult::Closed);
}

TEST(HostToReactorQueue, BoundedSendWaitsForRoomThenGivesUp) {
  auto [host, reactor] = create_channels();
  for (int i = 0; i < 100; ++i) ASSERT_TRUE(host.tx.try_send(Binary{}));
  auto start = std::chrono::steady_clock::now();
  // The queue is full and nobody takes from it, so the whole 100 ms must pass before the send
  // gives up, and the message is not queued.
  EXPECT_EQ(host.tx.send_within(Disconnect{}, 100ms), HostSender::SendResult::TimedOut);
  EXPECT_GE(std::chrono::steady_clock::now() - start, 100ms);

  // Room made by the task while the host waits lets the send through.
  std::thread taker([&] {
    // Delays the taking so that the host is already waiting for room when it appears.
    std::this_thread::sleep_for(20ms);
    std::optional<SarvikMessage> m;
    (void)reactor.rx.try_receive(m);
  });
  // The limit of 5 s is far above the 20 ms delay, so a send that is never woken shows up as
  // TimedOut.
  EXPECT_EQ(host.tx.send_within(Disconnect{}, 5s), HostSender::SendResult::Sent);
  taker.join();
}

// The queue towards the host has no message limit (1000 fit, ten times the other direction) and
// counts its senders: it closes when the last copy is gone, not when the first one goes.
TEST(ReactorToHostQueue, UnboundedInOrderThenClosedWhenEverySenderIsGone) {
  auto [host, reactor] = create_channels();
  ReactorSender copy = reactor.tx;
  for (int i = 0; i < 1000; ++i) ASSERT_TRUE(reactor.tx.send(Text{std::to_string(i)}));
  { ReactorSender gone = std::move(reactor.tx); }
  std::optional<SarvikMessage> m;
  for (int i = 0; i < 1000; ++i) {
    ASSERT_EQ(host.rx.try_receive(m), QueuePoll::Message);
    EXPECT_EQ(text_of(m), std::to_string(i));
  }
  EXPECT_EQ(host.rx.try_receive(m), QueuePoll::Empty);  // the copy still lives
  ASSERT_TRUE(copy.send(Connect{}));
  { ReactorSender gone = std::move(copy); }
  EXPECT_EQ(host.rx.try_receive(m), QueuePoll::Message);
  EXPECT_EQ(host.rx.try_receive(m), QueuePoll::Closed);
}

TEST(ReactorToHostQueue, BlockingReceiveWakesOnSendAndOnClose) {
  auto [host, reactor] = create_channels();
  std::thread sender([tx = std::move(reactor.tx)]() mutable {
    std::this_thread::sleep_for(30ms);
    EXPECT_TRUE(tx.send(Text{"woken"}));
    // Keeps the sender alive a little longer, so that the host is blocked in its second receive
    // when the queue closes.
    std::this_thread::sleep_for(30ms);
  });  // tx released at the end: closes the queue
  EXPECT_EQ(text_of(host.rx.receive_blocking()), "woken");
  // An empty optional is how the blocking receive reports a closed and drained queue.
  EXPECT_FALSE(host.rx.receive_blocking().has_value());
  sender.join();
}

TEST(ReactorToHostQueue, SendFailsAndKeepsTheMessageWhenHostIsGone) {
  auto [host, reactor] = create_channels();
  { HostChannels gone = std::move(host); }
  SarvikMessage msg = Text{"kept"};
  // std::move only permits the send to take the message. A failed send must leave it untouched, so
  // the caller can still use its contents, as the next line does.
  EXPECT_FALSE(reactor.tx.send(std::move(msg)));
  EXPECT_EQ(std::get<Text>(msg).text, "kept");
}

// Both ends of a socket's queues.
struct Queues {
  // Held as a pair so that a test case can replace one end and watch the other.
  HostChannels host;
  ReactorChannels reactor;
};

Queues make_queues() {
  auto [host, reactor] = create_channels();
  // The names of a structured binding are not moved from implicitly on return, so both moves are
  // written out.
  return {std::move(host), std::move(reactor)};
}

// Works for the receivers of both directions. An open queue answers Empty or Message, both of
// which give false; a waiting message is taken out by the question.
template <class Receiver>
bool closed(Receiver& rx) {
  std::optional<SarvikMessage> m;
  return rx.try_receive(m) == QueuePoll::Closed;
}

// The queue must be empty beforehand, since the first message taken has to be the one just sent.
// The overload below does the same for the other direction.
bool carries(ReactorSender& tx, HostReceiver& rx) {
  std::optional<SarvikMessage> m;
  return tx.send(Text{"carried"}) && rx.try_receive(m) == QueuePoll::Message &&
         text_of(m) == "carried";
}

bool carries(HostSender& tx, ReactorReceiver& rx) {
  std::optional<SarvikMessage> m;
  return tx.try_send(Text{"carried"}) && rx.try_receive(m) == QueuePoll::Message &&
         text_of(m) == "carried";
}

// An end assigned over lets go of the queue it held, as a destroyed end does (the other end of
// that queue finds it closed), and carries the queue it was given from then on.
TEST(QueueEnds, AnEndAssignedOverLetsGoOfItsOldQueue) {
  // One row for each kind of end. Plain function pointers suffice, because the lambdas capture
  // nothing and get the queues as arguments.
  struct Case {
    const char* end;
    void (*assign)(Queues& old, Queues& given);  // `given`'s end takes the place of `old`'s
    bool (*old_closed)(Queues& old);
    bool (*carries_given)(Queues& old, Queues& given);
  };
  const Case cases[] = {
      {"host sender", [](Queues& o, Queues& g) { o.host.tx = std::move(g.host.tx); },
       [](Queues& o) { return closed(o.reactor.rx); },
       [](Queues& o, Queues& g) { return carries(o.host.tx, g.reactor.rx); }},
      {"reactor receiver", [](Queues& o, Queues& g) { o.reactor.rx = std::move(g.reactor.rx); },
       [](Queues& o) { return !o.host.tx.try_send(Text{"dropped"}); },
       [](Queues& o, Queues& g) { return carries(g.host.tx, o.reactor.rx); }},
      {"reactor sender", [](Queues& o, Queues& g) { o.reactor.tx = std::move(g.reactor.tx); },
       [](Queues& o) { return closed(o.host.rx); },
       [](Queues& o, Queues& g) { return carries(o.reactor.tx, g.host.rx); }},
      // A copy: the given queue keeps both senders until the original goes.
      {"reactor sender, copied",
       [](Queues& o, Queues& g) {
         o.reactor.tx = g.reactor.tx;
         // Destroys the original at the end of this lambda, so the assigned copy is then the given
         // queue's only sender.
         ReactorSender gone = std::move(g.reactor.tx);
       },
       [](Queues& o) { return closed(o.host.rx); },
       [](Queues& o, Queues& g) { return carries(o.reactor.tx, g.host.rx); }},
      {"host receiver", [](Queues& o, Queues& g) { o.host.rx = std::move(g.host.rx); },
       [](Queues& o) { return !o.reactor.tx.send(Text{"dropped"}); },
       [](Queues& o, Queues& g) { return carries(g.reactor.tx, o.host.rx); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.end);
    // New queues for each case, because the assignment leaves moved-from ends behind.
    Queues old = make_queues();
    Queues given = make_queues();
    c.assign(old, given);
    EXPECT_TRUE(c.old_closed(old));
    EXPECT_TRUE(c.carries_given(old, given));
  }
}

// A task that awaits room() before each send, on a reactor thread of its own.
class FlowRig {
 public:
  // The sender is moved into the thread and from there into the coroutine, so the rig keeps no
  // copy that would hold the queue open. The work guard keeps run() from returning while the task
  // is parked and the io_context has nothing to do.
  explicit FlowRig(ReactorSender tx) : work_(boost::asio::make_work_guard(ioc_)) {
    thread_ = std::thread([this, tx = std::move(tx)]() mutable {
      // Names this thread's reactor before the task starts, since a task waiting in room() is
      // parked with it and woken through it.
      set_current_reactor(&ioc_, std::make_shared<ReactorGate>(ioc_));
      boost::asio::co_spawn(ioc_, pump(std::move(tx), sent_, ended_), boost::asio::detached);
      ioc_.run();
      // A task still waiting for room is parked on us, not on the runtime: drop it here.
      drop_parked_waiters();
      set_current_reactor(nullptr, nullptr);
    });
  }
  // stop() makes run() return even if the task is still parked. The thread then drops the parked
  // task itself, and only after the join may the members it refers to be destroyed.
  ~FlowRig() {
    work_.reset();
    ioc_.stop();
    thread_.join();
  }
  int sent() const { return sent_.load(); }
  // Polls with a limit of 5 s, so that a task that is never woken fails the test instead of
  // hanging it.
  bool wait_for_end() {
    auto end = std::chrono::steady_clock::now() + 5s;
    while (!ended_.load()) {
      if (std::chrono::steady_clock::now() > end) return false;
      std::this_thread::sleep_for(1ms);
    }
    return true;
  }
  // Returns once at least `n` messages are sent; a test that needs the exact number compares
  // sent() afterwards.
  bool wait_for_sent(int n) {
    auto end = std::chrono::steady_clock::now() + 5s;
    while (sent_.load() < n) {
      if (std::chrono::steady_clock::now() > end) return false;
      std::this_thread::sleep_for(1ms);
    }
    return true;
  }

 private:
  // Takes the sender by value, so it lives in the coroutine's frame and goes with it. The two
  // counters are references to members of the rig, which outlives the thread.
  static boost::asio::awaitable<void> pump(ReactorSender tx, std::atomic<int>& sent,
                                           std::atomic<bool>& ended) {
    for (int i = 0; i < 12; ++i) {
      // send() itself accepts any amount, so the flow limit only works for a task that awaits
      // room() before each message.
      co_await tx.room();
      // A failed send means that the host is gone. Leaving the loop still sets `ended`, which
      // wait_for_end() looks for.
      if (!tx.send(Binary{Bytes(1024 * 1024)})) break;
      ++sent;
    }
    ended = true;
  }

  // The members are set up in this order: the work guard needs the io_context, and the thread is
  // started in the constructor's body, when the counters it uses already exist.
  boost::asio::io_context ioc_{1};
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
  std::atomic<int> sent_{0};
  std::atomic<bool> ended_{false};
  std::thread thread_;
};

// room() looks at the backlog before a send: with 0 to 3 messages waiting it lets the task
// through, with 4 it parks it. Taking three leaves one message, still above the low mark; taking
// the fourth leaves nothing, and the task sends four more, 8 in all.
TEST(ReactorToHostQueue, ReadingPausesAboveTheHighMarkAndResumesBelowTheLowMark) {
  auto [host, reactor] = create_channels();
  FlowRig rig(std::move(reactor.tx));
  // 1 MiB messages: four fit under the high mark, the fifth waits.
  ASSERT_TRUE(rig.wait_for_sent(4));
  std::optional<SarvikMessage> m;
  ASSERT_EQ(host.rx.try_receive(m), QueuePoll::Message);
  ASSERT_EQ(host.rx.try_receive(m), QueuePoll::Message);
  ASSERT_EQ(host.rx.try_receive(m), QueuePoll::Message);
  // Still a little over the low mark (one message plus its overhead): the task keeps waiting.
  std::this_thread::sleep_for(50ms);
  // Would be 5 or more if the task resumed as soon as the backlog fell below the high mark; the
  // distance between the marks is what is tested.
  EXPECT_EQ(rig.sent(), 4);
  ASSERT_EQ(host.rx.try_receive(m), QueuePoll::Message);
  EXPECT_TRUE(rig.wait_for_sent(8));
  EXPECT_EQ(rig.sent(), 8);
  // Nothing was dropped: draining lets the task send its last four, and all twelve arrive.
  int taken = 4;
  // Four messages were taken above, so eight remain, of which four are not sent yet. The deadline
  // keeps a lost message from turning into an endless loop.
  const auto end = std::chrono::steady_clock::now() + 5s;
  while (taken < 12 && std::chrono::steady_clock::now() < end) {
    if (host.rx.try_receive(m) != QueuePoll::Message) {
      std::this_thread::sleep_for(1ms);
      continue;
    }
    EXPECT_EQ(std::get<Binary>(*m).bytes.size(), 1024u * 1024u);
    ++taken;
  }
  EXPECT_EQ(taken, 12);
  EXPECT_TRUE(rig.wait_for_end());
  // Either Empty or Closed is right: the task sets `ended` before its frame, and the sender in it,
  // is destroyed, so the queue may not be closed yet.
  EXPECT_NE(host.rx.try_receive(m), QueuePoll::Message);
}

TEST(ReactorToHostQueue, AWaitingTaskCarriesOnWhenTheHostEndGoes) {
  auto [host, reactor] = create_channels();
  FlowRig rig(std::move(reactor.tx));
  ASSERT_TRUE(rig.wait_for_sent(4));
  { HostChannels gone = std::move(host); }
  // The task leaves room() and finds the host gone: its send fails and it ends.
  EXPECT_TRUE(rig.wait_for_end());
  // The fifth message was never counted: its send failed, and the counter only rises after a
  // successful one.
  EXPECT_EQ(rig.sent(), 4);
}

TEST(ReactorToHostQueue, BacklogCountsPayloadAndOverhead) {
  auto [host, reactor] = create_channels();
  ASSERT_TRUE(reactor.tx.send(Binary{Bytes(100)}));
  ASSERT_TRUE(reactor.tx.send(Connect{}));
  // Connect has no payload but still counts kMessageOverhead, so a flood of empty messages adds to
  // the backlog too. The sum is 100 bytes and one overhead for the first message, plus one
  // overhead for the second.
  EXPECT_EQ(reactor.tx.backlog(), 100 + 2 * kMessageOverhead);
  std::optional<SarvikMessage> m;
  ASSERT_EQ(host.rx.try_receive(m), QueuePoll::Message);
  EXPECT_EQ(reactor.tx.backlog(), kMessageOverhead);
  // The blocking receive has to lower the backlog just as try_receive does, or a host that uses it
  // would leave the task paused.
  ASSERT_TRUE(host.rx.receive_blocking().has_value());
  EXPECT_EQ(reactor.tx.backlog(), 0u);
}

TEST(MemoryBudget, LeasesShareTheLimitAndGiveBackWhenReset) {
  MemoryBudget budget(1000);
  BudgetLease a(budget);
  BudgetLease b(budget);
  EXPECT_TRUE(a.grow(600));
  // 600 + 401 is 1001, one above the limit. A refused request takes no part of the amount, as the
  // next line checks; 600 + 400 below reaches the limit exactly and is granted.
  EXPECT_FALSE(b.grow(401));  // would pass the limit: nothing taken
  EXPECT_EQ(b.held(), 0u);
  EXPECT_TRUE(b.grow(400));
  EXPECT_FALSE(a.grow(1));
  a.reset();
  EXPECT_EQ(budget.used(), 400u);
  {
    BudgetLease moved = std::move(b);
    EXPECT_EQ(moved.held(), 400u);
    // Possible only if the move did not count the 400 twice: 400 + 600 fills the budget to its
    // limit.
    EXPECT_TRUE(a.grow(600));
  }  // the moved-to lease gives back on destruction, the moved-from one holds nothing
  EXPECT_EQ(budget.used(), 600u);
  // Resetting the moved-from lease must not give the 400 back a second time, so the use stays at
  // the 600 held by `a`.
  b.reset();
  EXPECT_EQ(budget.used(), 600u);
}

TEST(Helpers, SendErrorDeliversOsTextThenTheQueueCloses) {
  auto [host, reactor] = create_channels();
  // The helper consumes the sender. As that was the only one, the queue closes behind the error,
  // and the host sees Closed right after it.
  send_error(std::move(reactor.tx), os_error_text(ECONNREFUSED));
  std::optional<SarvikMessage> m;
  ASSERT_EQ(host.rx.try_receive(m), QueuePoll::Message);
  ASSERT_TRUE(std::holds_alternative<Error>(*m));
  // 111 is the number of ECONNREFUSED on Linux, so this expected text belongs to that platform.
  EXPECT_EQ(std::get<Error>(*m).text, "Connection refused (os error 111)");
  EXPECT_EQ(host.rx.try_receive(m), QueuePoll::Closed);
}

TEST(Helpers, DroppedNewClientClosesTheClientsQueues) {
  auto [host, reactor] = create_channels();
  auto [client_host, client_reactor] = create_channels();
  // The message owns the host's end of the new client's queues, so whoever destroys the message
  // also lets go of the client.
  ASSERT_TRUE(reactor.tx.send(NewClient{std::move(client_host), "127.0.0.1:1"}));
  { HostChannels gone = std::move(host); }  // the undelivered NewClient goes with it
  std::optional<SarvikMessage> m;
  // The client's task learns in both directions that nobody will ever take it over: its receiver
  // is closed, and its send on the next line fails.
  EXPECT_EQ(client_reactor.rx.try_receive(m), QueuePoll::Closed);
  EXPECT_FALSE(client_reactor.tx.send(Connect{}));
}

TEST(Helpers, FailedSendsLogTheirWarningOnce) {
  auto r = run_child(
      [] {
        log::install();
        auto [host, reactor] = create_channels();
        // Each helper consumes the sender it is given, so two calls need two senders.
        ReactorSender second = reactor.tx;
        { HostChannels gone = std::move(host); }
        send_disconnect(std::move(reactor.tx));
        send_error(std::move(second), "x");
      },
      {{"SARVIK_LOG", "warn"}});
  EXPECT_EQ(r.exit_code, 0);
  auto d = lines_with(r.err, "TX error sending disconnect.");
  // ASSERT, because the line is indexed next; exactly one also rules out a second warning for the
  // same failed send.
  ASSERT_EQ(d.size(), 1u) << r.err;
  EXPECT_NE(d[0].find(" WARN  sarvik::context] TX error sending disconnect."), std::string::npos);
  EXPECT_EQ(lines_with(r.err, "TX error sending error.").size(), 1u);
}

}  // namespace
