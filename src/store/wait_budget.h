// How long the store's waits may take for the operation running on this thread: SQLite's
// busy wait on each of its connections, and an open's wait for a replaced file's old
// connections. The busy timeout unless whoever runs the operation says less (a request that
// already waited for its turn has that much less left).
#pragma once

#include <chrono>

namespace quor::db {

inline constexpr std::chrono::milliseconds kBusyTimeout{5000};

// This thread's budget: kBusyTimeout unless a WaitBudget on this thread says otherwise.
std::chrono::milliseconds wait_budget();

// Sets this thread's budget (at least 1 ms, at most kBusyTimeout) for its lifetime.
class WaitBudget {
 public:
  explicit WaitBudget(std::chrono::milliseconds budget);
  ~WaitBudget();
  WaitBudget(const WaitBudget&) = delete;
  WaitBudget& operator=(const WaitBudget&) = delete;

 private:
  std::chrono::milliseconds before_;
};

}  // namespace quor::db
