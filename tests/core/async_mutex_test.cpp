/*
 * Checks that the coroutine mutex hands itself on in the order of the requests, one holder at a
 * time, and ends up free. Each task takes a Guard from lock() and keeps it across a timer wait,
 * which gives the other tasks the chance to break in. The first test lets the tasks finish, the
 * second destroys them while they hold or wait.
 */
#include "context/async_mutex.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <memory>
#include <vector>

namespace {

using sarvik::AsyncMutex;
using namespace std::chrono_literals;

TEST(AsyncMutex, GrantsInOrderAndOneAtATime) {
  boost::asio::io_context ioc;
  AsyncMutex m;
  std::vector<int> order;
  int inside = 0, most_inside = 0;
  auto task = [&](int id) -> boost::asio::awaitable<void> {
    AsyncMutex::Guard g = co_await m.lock();
    // Counts those inside right after entry, so an overlap during the timer wait would leave 2 or
    // more here.
    most_inside = std::max(most_inside, ++inside);
    order.push_back(id);
    // Held across a wait: the others must not get in meanwhile.
    boost::asio::steady_timer t(ioc, 1ms);
    co_await t.async_wait(boost::asio::use_awaitable);
    --inside;
  };
  for (int i = 0; i < 5; ++i) boost::asio::co_spawn(ioc, task(i), boost::asio::detached);
  ioc.run();
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4}));
  EXPECT_EQ(most_inside, 1);
  EXPECT_FALSE(m.locked());
}

TEST(AsyncMutex, TasksDroppedWhileWaitingOrHoldingLeaveItFree) {
  AsyncMutex m;
  int got = 0;
  {
    auto ioc = std::make_unique<boost::asio::io_context>();
    auto hold = [&]() -> boost::asio::awaitable<void> {
      AsyncMutex::Guard g = co_await m.lock();
      ++got;
      boost::asio::steady_timer forever(*ioc, boost::asio::steady_timer::time_point::max());
      co_await forever.async_wait(boost::asio::use_awaitable);
    };
    for (int i = 0; i < 3; ++i) boost::asio::co_spawn(*ioc, hold(), boost::asio::detached);
    // Returns after 20 ms although the holder never finishes; by then one task is inside and two
    // are queued.
    ioc->run_for(20ms);
    EXPECT_EQ(got, 1);
    EXPECT_TRUE(m.locked());
    ioc.reset();  // drops the holder and both waiters, in whatever order
  }
  EXPECT_FALSE(m.locked());
}

}  // namespace
