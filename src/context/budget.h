#pragma once
// The context-wide budget for partially received data: unfinished WebSocket messages and request
// bodies being read. Each connection holds a lease that grows as bytes arrive, so that many peers
// each sending part of a large message cannot together exhaust the host's memory; the connection
// whose lease cannot grow fails, and the others go on.

#include <atomic>
#include <cstddef>
#include <utility>

namespace sarvik {

// Large enough for one message of the 64 MiB WebSocket limit with room for others.
inline constexpr std::size_t kDefaultPartialBudget = 256 * 1024 * 1024;

class MemoryBudget {
 public:
  explicit MemoryBudget(std::size_t limit) : limit_(limit) {}
  MemoryBudget(const MemoryBudget&) = delete;
  MemoryBudget& operator=(const MemoryBudget&) = delete;

  // Takes n bytes; false, and nothing taken, when that would pass the limit. Any thread.
  bool try_take(std::size_t n);
  void give_back(std::size_t n) { used_.fetch_sub(n, std::memory_order_relaxed); }
  std::size_t used() const { return used_.load(std::memory_order_relaxed); }
  std::size_t limit() const { return limit_; }

 private:
  const std::size_t limit_;
  std::atomic<std::size_t> used_{0};
};

// One connection's share of a budget.
class BudgetLease {
 public:
  // Bound to the budget of the calling reactor thread.
  BudgetLease();
  explicit BudgetLease(MemoryBudget& budget) : budget_(&budget) {}
  BudgetLease(BudgetLease&& other) noexcept
      : budget_(other.budget_), held_(std::exchange(other.held_, 0)) {}
  BudgetLease& operator=(BudgetLease&& other) noexcept;
  BudgetLease(const BudgetLease&) = delete;
  BudgetLease& operator=(const BudgetLease&) = delete;
  ~BudgetLease() { reset(); }

  // Holds n more bytes; false, and nothing more held, when the budget cannot cover them.
  [[nodiscard]] bool grow(std::size_t n);
  // Gives back everything held.
  void reset();
  std::size_t held() const { return held_; }

 private:
  MemoryBudget* budget_;
  std::size_t held_ = 0;
};

// The budget of the context whose reactor thread is calling (every task runs there). On any other
// thread, a process-wide budget of the default size (for tools and tests that drive code off a
// reactor).
MemoryBudget& reactor_budget();
// Set by the reactor thread for its lifetime.
void set_reactor_budget(MemoryBudget* budget);

// The limit of the budget each context takes when its reactor starts: kDefaultPartialBudget,
// unless a test lowered it to reach the limit with small bodies (contexts started before keep
// theirs).
std::size_t budget_for_new_contexts();
void set_budget_for_new_contexts(std::size_t limit);

}  // namespace sarvik
