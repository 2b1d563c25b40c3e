/*
 * Opens one socket whose coroutine runs on the reactor, sends it a thousand texts one at a time,
 * and checks that each comes back unchanged through host polling.
 */
#include <gtest/gtest.h>

#include "context/context.h"
#include "context/race.h"
#include "lib/c_context.h"
#include "support/poll.h"

namespace {

using namespace sarvik;
using namespace sarvik_test;

// A task that races its host queue against a timer and echoes every Text back as Binary.
boost::asio::awaitable<void> echo_task(ReactorChannels ch) {
  if (!ch.tx.send(Connect{})) co_return;
  Race<std::optional<SarvikMessage>, int> race(*current_reactor());
  for (;;) {
    // The second starter drops its callback, so only the receive can finish and std::get<0> below
    // holds.
    auto ev = co_await race.next([&](auto done) { ch.rx.async_receive(std::move(done)); },
                                 [](auto) {});
    auto& msg = std::get<0>(ev);
    if (!msg) co_return;
    if (auto* t = std::get_if<Text>(&*msg)) {
      if (!ch.tx.send(Binary{Bytes(t->text.begin(), t->text.end())})) co_return;
    } else if (std::holds_alternative<Disconnect>(*msg)) {
      send_disconnect(std::move(ch.tx));
      co_return;
    }
  }
}

TEST(Smoke, EchoThroughReactor) {
  ::SarvikContext* c = sarvik_init();
  sarvik::SarvikContext& ctx = *c;
  SocketHandle h = ctx.open_socket(echo_task);
  // Version 1 in the high half, slot 1 in the low: a fresh table's first handle.
  EXPECT_EQ(h.to_u64(), 0x0000000100000001u);
  EXPECT_EQ(poll_until(c, h.to_u64(), SARVIK_STATUS_OPEN_IDLE), SARVIK_STATUS_OPEN_IDLE);
  for (int i = 0; i < 1000; ++i) {
    std::string m = "hello " + std::to_string(i);
    sarvik_send(c, h.to_u64(), m.c_str());
    // Waiting here keeps one message in flight, so the data read next belongs to round i.
    ASSERT_EQ(poll_until(c, h.to_u64(), SARVIK_STATUS_OPEN_HAS_DATA), SARVIK_STATUS_OPEN_HAS_DATA);
    ASSERT_EQ(data(c, h.to_u64()), m);
  }
  sarvik_shutdown(c);
}

}  // namespace
