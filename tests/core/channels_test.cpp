// The two queues of a socket: capacity, order, closing in both directions, and the helpers.

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <thread>

#include "context/channels.h"
#include "context/error.h"
#include "context/log.h"
#include "support/child.h"

namespace {

using namespace sarvik;
using namespace std::chrono_literals;

std::string text_of(const std::optional<SarvikMessage>& m) {
  return m && std::holds_alternative<Text>(*m) ? std::get<Text>(*m).text : "<not text>";
}

TEST(HostToReactorQueue, HoldsOneHundredInOrderAndDropsTheNext) {
  auto [host, reactor] = create_channels();
  for (int i = 0; i < 100; ++i) EXPECT_TRUE(host.tx.try_send(Text{std::to_string(i)}));
  EXPECT_FALSE(host.tx.try_send(Text{"100"}));
  std::optional<SarvikMessage> m;
  for (int i = 0; i < 100; ++i) {
    ASSERT_EQ(reactor.rx.try_receive(m), ReactorReceiver::Poll::Message);
    EXPECT_EQ(text_of(m), std::to_string(i));
  }
  EXPECT_EQ(reactor.rx.try_receive(m), ReactorReceiver::Poll::Empty);
  // Room again once taken.
  EXPECT_TRUE(host.tx.try_send(Text{"again"}));
}

TEST(HostToReactorQueue, ClosesForTheTaskOnceHostEndIsGoneAndDrained) {
  auto [host, reactor] = create_channels();
  ASSERT_TRUE(host.tx.try_send(Text{"last"}));
  { HostChannels gone = std::move(host); }
  std::optional<SarvikMessage> m;
  EXPECT_EQ(reactor.rx.try_receive(m), ReactorReceiver::Poll::Message);
  EXPECT_EQ(text_of(m), "last");
  EXPECT_EQ(reactor.rx.try_receive(m), ReactorReceiver::Poll::Closed);
}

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
  EXPECT_EQ(host.tx.send_within(Disconnect{}, 100ms), HostSender::SendResult::TimedOut);
  EXPECT_GE(std::chrono::steady_clock::now() - start, 100ms);

  // Room made by the task while the host waits lets the send through.
  std::thread taker([&] {
    std::this_thread::sleep_for(20ms);
    std::optional<SarvikMessage> m;
    (void)reactor.rx.try_receive(m);
  });
  EXPECT_EQ(host.tx.send_within(Disconnect{}, 5s), HostSender::SendResult::Sent);
  taker.join();
}

TEST(ReactorToHostQueue, UnboundedInOrderThenClosedWhenEverySenderIsGone) {
  auto [host, reactor] = create_channels();
  ReactorSender copy = reactor.tx;
  for (int i = 0; i < 1000; ++i) ASSERT_TRUE(reactor.tx.send(Text{std::to_string(i)}));
  { ReactorSender gone = std::move(reactor.tx); }
  std::optional<SarvikMessage> m;
  for (int i = 0; i < 1000; ++i) {
    ASSERT_EQ(host.rx.try_receive(m), HostReceiver::Poll::Message);
    EXPECT_EQ(text_of(m), std::to_string(i));
  }
  EXPECT_EQ(host.rx.try_receive(m), HostReceiver::Poll::Empty);  // the copy still lives
  ASSERT_TRUE(copy.send(Connect{}));
  { ReactorSender gone = std::move(copy); }
  EXPECT_EQ(host.rx.try_receive(m), HostReceiver::Poll::Message);
  EXPECT_EQ(host.rx.try_receive(m), HostReceiver::Poll::Closed);
}

TEST(ReactorToHostQueue, BlockingReceiveWakesOnSendAndOnClose) {
  auto [host, reactor] = create_channels();
  std::thread sender([tx = std::move(reactor.tx)]() mutable {
    std::this_thread::sleep_for(30ms);
    EXPECT_TRUE(tx.send(Text{"woken"}));
    std::this_thread::sleep_for(30ms);
  });  // tx released at the end: closes the queue
  EXPECT_EQ(text_of(host.rx.receive_blocking()), "woken");
  EXPECT_FALSE(host.rx.receive_blocking().has_value());
  sender.join();
}

TEST(ReactorToHostQueue, SendFailsAndKeepsTheMessageWhenHostIsGone) {
  auto [host, reactor] = create_channels();
  { HostChannels gone = std::move(host); }
  SarvikMessage msg = Text{"kept"};
  EXPECT_FALSE(reactor.tx.send(std::move(msg)));
  EXPECT_EQ(std::get<Text>(msg).text, "kept");
}

TEST(Helpers, SendErrorDeliversOsTextThenTheQueueCloses) {
  auto [host, reactor] = create_channels();
  send_error(std::move(reactor.tx), os_error_text(ECONNREFUSED));
  std::optional<SarvikMessage> m;
  ASSERT_EQ(host.rx.try_receive(m), HostReceiver::Poll::Message);
  ASSERT_TRUE(std::holds_alternative<Error>(*m));
  EXPECT_EQ(std::get<Error>(*m).text, "Connection refused (os error 111)");
  EXPECT_EQ(host.rx.try_receive(m), HostReceiver::Poll::Closed);
}

TEST(Helpers, DroppedNewClientClosesTheClientsQueues) {
  auto [host, reactor] = create_channels();
  auto [client_host, client_reactor] = create_channels();
  ASSERT_TRUE(reactor.tx.send(NewClient{std::move(client_host), "127.0.0.1:1"}));
  { HostChannels gone = std::move(host); }  // the undelivered NewClient goes with it
  std::optional<SarvikMessage> m;
  EXPECT_EQ(client_reactor.rx.try_receive(m), ReactorReceiver::Poll::Closed);
  EXPECT_FALSE(client_reactor.tx.send(Connect{}));
}

TEST(Helpers, FailedSendsLogTheirWarningOnce) {
  auto r = sarvik_test::run_in_child(
      [] {
        log::install();
        auto [host, reactor] = create_channels();
        ReactorSender second = reactor.tx;
        { HostChannels gone = std::move(host); }
        send_disconnect(std::move(reactor.tx));
        send_error(std::move(second), "x");
      },
      {{"SARVIK_LOG", "warn"}});
  EXPECT_EQ(r.exit_code, 0);
  auto d = sarvik_test::lines_with(r.err, "TX error sending disconnect.");
  ASSERT_EQ(d.size(), 1u) << r.err;
  EXPECT_NE(d[0].find(" WARN  sarvik::context] TX error sending disconnect."), std::string::npos);
  EXPECT_EQ(sarvik_test::lines_with(r.err, "TX error sending error.").size(), 1u);
}

}  // namespace
