// Handle values and slot reuse: the host stores and compares handles, so these rules are
// behaviour, not implementation detail.

#include <gtest/gtest.h>

#include "context/socket_table.h"

namespace {

using sarvik::SarvikSocket;
using sarvik::SocketHandle;
using sarvik::SocketTable;

class SocketTableTest : public ::testing::Test {
 protected:
  SocketHandle add() { return table.insert(SarvikSocket{}); }
  std::vector<SocketHandle> fill(int n) {
    std::vector<SocketHandle> out;
    for (int i = 0; i < n; ++i) out.push_back(add());
    return out;
  }
  void drop(SocketHandle h) { ASSERT_TRUE(table.remove(h).has_value()); }
  std::vector<std::uint32_t> next_indices(int n) {
    std::vector<std::uint32_t> out;
    for (int i = 0; i < n; ++i) out.push_back(add().index);
    return out;
  }
  SocketTable table;
};

TEST_F(SocketTableTest, FirstHandlesOfFreshTable) {
  EXPECT_EQ(table.slot_count(), 1u);
  EXPECT_EQ(add().to_u64(), 0x0000000100000001u);
  SocketHandle second = add();
  EXPECT_EQ(second.index, 2u);
  EXPECT_EQ(second.version, 1u);
  EXPECT_EQ(table.size(), 2u);
}

TEST_F(SocketTableTest, ReusedSlotGetsVersionTwoHigherAndOldHandleDies) {
  SocketHandle first = add();
  drop(first);
  SocketHandle again = add();
  EXPECT_EQ(again.index, 1u);
  EXPECT_EQ(again.version, 3u);
  EXPECT_EQ(table.get(first), nullptr);
  EXPECT_NE(table.get(again), nullptr);
  EXPECT_FALSE(table.remove(first).has_value());
}

TEST_F(SocketTableTest, EvenVersionNamesTheSameSocket) {
  SocketHandle h = add();
  EXPECT_EQ(table.get(SocketHandle::from_u64(0x0000000000000001u)), table.get(h));
}

TEST_F(SocketTableTest, ValuesThatNameNothing) {
  fill(2);
  for (std::uint64_t v : {0x0ull, 0x1FFFFFFFFull, 0x0000000100000003ull, 0x0000000300000001ull}) {
    EXPECT_EQ(table.get(SocketHandle::from_u64(v)), nullptr) << std::hex << v;
  }
}

struct ReuseCase {
  const char* name;
  std::vector<std::uint32_t> close_order;  // indices closed, in order, from sockets 1..4
  std::vector<std::uint32_t> next;         // indices of the next sockets
};

void PrintTo(const ReuseCase& c, std::ostream* os) { *os << c.name; }

class ReuseOrder : public SocketTableTest, public ::testing::WithParamInterface<ReuseCase> {};

TEST_P(ReuseOrder, FreedSlotsAreReusedBeforeGrowing) {
  auto handles = fill(4);
  for (std::uint32_t i : GetParam().close_order) drop(handles[i - 1]);
  EXPECT_EQ(next_indices(static_cast<int>(GetParam().next.size())), GetParam().next);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ReuseOrder,
    ::testing::Values(
        // 2 then 3 make one listed run, used from its high end; then the table grows.
        ReuseCase{"ListedRun", {2, 3}, {3, 2, 5}},
        // Runs touching slot 0 form the front run, also used from its high end.
        ReuseCase{"FrontRun", {1, 2, 3}, {3, 2, 1, 5}},
        // The listed run comes before the front run.
        ReuseCase{"ListedBeforeFront", {3, 1}, {3, 1, 5}},
        // Runs are listed in the order they came into being.
        ReuseCase{"ListOrder", {3, 1, 2, 4}, {4, 3, 2, 1, 5}},
        ReuseCase{"TwoListedRuns", {3, 2, 4}, {4, 3, 2, 5}},
        // A slot between two runs joins them into the left one.
        ReuseCase{"MergeIntoFront", {2, 1}, {2, 1, 5}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(SocketTableTest, ClearMakesEverythingTheFrontRun) {
  auto handles = fill(4);
  drop(handles[2]);  // a listed run, to check that clear folds it in too
  table.clear();
  EXPECT_EQ(table.size(), 0u);
  for (SocketHandle h : handles) EXPECT_EQ(table.get(h), nullptr);
  std::vector<SocketHandle> next = fill(5);
  std::vector<std::uint32_t> indices, versions;
  for (SocketHandle h : next) {
    indices.push_back(h.index);
    versions.push_back(h.version);
  }
  EXPECT_EQ(indices, (std::vector<std::uint32_t>{4, 3, 2, 1, 5}));
  // Slot 3 was reused once before (closed, then cleared): still version + 2 over its last.
  EXPECT_EQ(versions, (std::vector<std::uint32_t>{3, 3, 3, 3, 1}));
}

// An update answers from the slot alone while its socket's task has sent nothing; the task's
// sends must reach that slot wherever it lies, and a removed socket's task must not reach the
// slot's next occupant. Indices at the edges of the table's storage chunks and well inside.
TEST_F(SocketTableTest, IdleAnswerHoldsUntilTheSocketsOwnTaskSends) {
  using sarvik::SocketStatus;
  for (std::uint32_t index : {1u, 62u, 63u, 64u, 191u, 192u, 448u, 1000u}) {
    SCOPED_TRACE(index);
    SocketTable t;
    std::vector<sarvik::ReactorChannels> tasks;
    std::vector<SocketHandle> handles;
    for (std::uint32_t i = 1; i <= index + 1; ++i) {
      auto [host, reactor] = sarvik::create_channels();
      SarvikSocket socket;
      socket.channels.emplace(std::move(host));
      handles.push_back(t.insert(std::move(socket)));
      tasks.push_back(std::move(reactor));
    }
    const SocketHandle h = handles[index - 1];
    ASSERT_EQ(h.index, index);
    EXPECT_EQ(t.idle_answer(h), SocketStatus::InvalidHandle);  // none left yet
    t.set_idle_answer(h, SocketStatus::OpenIdle);
    t.set_idle_answer(handles[index], SocketStatus::Opening);
    EXPECT_EQ(t.idle_answer(h), SocketStatus::OpenIdle);
    EXPECT_EQ(t.idle_answer(SocketHandle{index, 0}), SocketStatus::OpenIdle);  // even version
    EXPECT_EQ(t.idle_answer(SocketHandle{index, 3}), SocketStatus::InvalidHandle);

    ASSERT_TRUE(tasks[index - 1].tx.send(sarvik::Connect{}));
    EXPECT_EQ(t.idle_answer(h), SocketStatus::InvalidHandle);
    EXPECT_EQ(t.idle_answer(handles[index]), SocketStatus::Opening);  // its neighbour's holds

    // Removed with its task still running and its record still held (as close holds it while
    // it sends Disconnect); the slot's next occupant keeps its own answer.
    std::optional<SarvikSocket> removed = t.remove(h);
    ASSERT_TRUE(removed.has_value());
    EXPECT_EQ(t.idle_answer(h), SocketStatus::InvalidHandle);
    auto [host, reactor] = sarvik::create_channels();
    SarvikSocket next;
    next.channels.emplace(std::move(host));
    SocketHandle again = t.insert(std::move(next));
    ASSERT_EQ(again.index, index);
    t.set_idle_answer(again, SocketStatus::OpenIdle);
    ASSERT_TRUE(tasks[index - 1].tx.send(sarvik::Text{"late"}));
    { sarvik::ReactorSender gone = std::move(tasks[index - 1].tx); }
    EXPECT_EQ(t.idle_answer(again), SocketStatus::OpenIdle);
    { sarvik::ReactorSender gone = std::move(reactor.tx); }  // its own task ends: news
    EXPECT_EQ(t.idle_answer(again), SocketStatus::InvalidHandle);
  }
}

TEST_F(SocketTableTest, LongMixedSequenceStaysConsistent) {
  // A model check: any sequence of inserts and removes keeps every live handle valid, every dead
  // one invalid, and never hands out a live index twice.
  std::vector<SocketHandle> live, dead;
  std::uint64_t seed = 12345;
  auto rnd = [&] { return (seed = seed * 6364136223846793005ULL + 1442695040888963407ULL) >> 33; };
  for (int step = 0; step < 5000; ++step) {
    if (live.empty() || rnd() % 3 != 0) {
      SocketHandle h = add();
      for (SocketHandle l : live) ASSERT_NE(l.index, h.index);
      live.push_back(h);
    } else {
      std::size_t k = rnd() % live.size();
      drop(live[k]);
      dead.push_back(live[k]);
      live.erase(live.begin() + static_cast<std::ptrdiff_t>(k));
    }
  }
  for (SocketHandle h : live) EXPECT_NE(table.get(h), nullptr);
  for (SocketHandle h : dead) EXPECT_EQ(table.get(h), nullptr);
  EXPECT_EQ(table.size(), live.size());
  EXPECT_EQ(table.handles().size(), live.size());
}

}  // namespace
