/*
 * Counts bytes against a limit in one relaxed atomic, so threads share a budget without a lock,
 * while each lease remembers what it took and returns exactly that.
 */
#include "context/budget.h"

namespace sarvik {
namespace {

thread_local MemoryBudget* tl_budget = nullptr;
std::atomic<std::size_t> g_new_context_budget{kDefaultPartialBudget};

}  // namespace

bool MemoryBudget::try_take(std::size_t n) {
  std::size_t used = used_.load(std::memory_order_relaxed);
  do {
    // Subtracting avoids the overflow that used + n could hit: with limit 100 and used 90, n = 11
    // is refused. A failed exchange reloads used, so the check runs again.
    if (n > limit_ - used) return false;
  } while (!used_.compare_exchange_weak(used, used + n, std::memory_order_relaxed));
  return true;
}

BudgetLease::BudgetLease() : budget_(&reactor_budget()) {}

BudgetLease& BudgetLease::operator=(BudgetLease&& other) noexcept {
  if (this != &other) {
    reset();
    // The old share has already gone back to its own budget, which may differ from this one.
    budget_ = other.budget_;
    held_ = std::exchange(other.held_, 0);
  }
  return *this;
}

bool BudgetLease::grow(std::size_t n) {
  if (!budget_->try_take(n)) return false;
  held_ += n;
  return true;
}

void BudgetLease::reset() {
  if (held_ == 0) return;
  budget_->give_back(held_);
  held_ = 0;
}

MemoryBudget& reactor_budget() {
  if (tl_budget != nullptr) return *tl_budget;
  static MemoryBudget fallback(kDefaultPartialBudget);
  return fallback;
}

void set_reactor_budget(MemoryBudget* budget) { tl_budget = budget; }

std::size_t budget_for_new_contexts() {
  return g_new_context_budget.load(std::memory_order_relaxed);
}

void set_budget_for_new_contexts(std::size_t limit) {
  g_new_context_budget.store(limit, std::memory_order_relaxed);
}

}  // namespace sarvik
