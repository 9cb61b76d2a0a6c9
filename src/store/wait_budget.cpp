/*
 * Holds each thread's wait budget; a WaitBudget sets it, clamped, and puts back the value it
 * replaced when destroyed, so nested scopes unwind in order.
 */
#include "store/wait_budget.h"

#include <algorithm>

namespace quor::db {

namespace {
thread_local std::chrono::milliseconds budget = kBusyTimeout;
}  // namespace

std::chrono::milliseconds wait_budget() { return budget; }

WaitBudget::WaitBudget(std::chrono::milliseconds b) : before_(budget) {
  // For example, 0 ms becomes 1 ms and 9000 ms becomes 5000 ms.
  budget = std::clamp(b, std::chrono::milliseconds(1), kBusyTimeout);
}

WaitBudget::~WaitBudget() { budget = before_; }

}  // namespace quor::db
