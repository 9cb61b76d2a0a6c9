#include "store/wait_budget.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "db/registration.h"
#include "store/schema.h"
#include "support/clean_bound.h"
#include "support/sql_file.h"
#include "support/temp_dir.h"

namespace quor::db {
namespace {

using std::chrono::milliseconds;

int64_t busy_timeout_of(Connection& conn) {
  auto stmt = conn.prepare("PRAGMA busy_timeout");
  EXPECT_TRUE(stmt && stmt->step().value_or(false));
  // Returns -1 when the prepare failed; the EXPECT above has already recorded the failure.
  return stmt ? stmt->column_int64(0) : -1;
}

TEST(WaitBudgetTest, ConnectionsOpenedUnderABudgetWaitNoLonger) {
  quor::testing::TempDir dir;
  // The cases give the rule: no budget gives 5000, and a budget is used up to 5000. So 9000
  // becomes 5000, and 0 is raised to 1.
  struct Case {
    std::optional<milliseconds> budget;
    int64_t busy_timeout;
  } cases[] = {
      {std::nullopt, 5000},
      {milliseconds(1234), 1234},
      {milliseconds(0), 1},  // never none: 0 would turn the busy wait off
      {milliseconds(9000), 5000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.budget ? std::to_string(c.budget->count()) + " ms" : "no budget");
    std::optional<WaitBudget> budget;
    // The budget lives to the end of the loop body, so the open_connection below sees it.
    if (c.budget) budget.emplace(*c.budget);
    auto conn = open_connection(dir.path());
    ASSERT_TRUE(conn) << conn.error().message();
    EXPECT_EQ(busy_timeout_of(*conn), c.busy_timeout);
  }
  // A budget lasts as long as its scope, nested ones too.
  {
    WaitBudget outer(milliseconds(2000));
    { WaitBudget inner(milliseconds(300)); }
    // The inner budget ended with its braces, so the outer value is current again.
    EXPECT_EQ(wait_budget(), milliseconds(2000));
  }
  EXPECT_EQ(wait_budget(), kBusyTimeout);
}

TEST(WaitBudgetTest, AWriteOnALockedStoreGivesUpWhenTheBudgetIsSpent) {
  quor::testing::TempDir dir;
  // Each call opens a new connection, so it takes whatever budget is in scope when it runs.
  auto register_target = [&]() -> Status {
    QUOR_TRY(Connection conn, open_connection(dir.path()));
    QUOR_CHECK(ensure_initialized(conn, dir.path(), std::nullopt, std::nullopt, std::nullopt));
    return {};
  };
  ASSERT_TRUE(register_target());
  // The same write on the unlocked store: what the machine takes beside the wait.
  const auto clean_start = std::chrono::steady_clock::now();
  // Timing a second, unlocked run gives the machine's own cost of the write for the bound below.
  ASSERT_TRUE(register_target());
  const auto clean =
      std::chrono::duration_cast<milliseconds>(std::chrono::steady_clock::now() - clean_start);
  quor::testing::SqlFile lock(quor::testing::runtime_db_of(dir.path()));
  // The separate handle takes the write lock, so the registration must wait for it.
  lock.exec("BEGIN IMMEDIATE");
  const milliseconds budget(300);
  const auto start = std::chrono::steady_clock::now();
  {
    WaitBudget scope(budget);
    Status registered = register_target();
    ASSERT_FALSE(registered);
    EXPECT_EQ(registered.error().message(), "database is locked");
  }
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_GE(took, budget);
  // The upper bound is the budget plus clean_bound: for a clean run of 40 ms, 20×40 is 800 ms, the
  // 2000 ms floor wins, and the limit is 2300 ms.
  EXPECT_LT(took, budget + quor::testing::clean_bound(clean));
  lock.exec("ROLLBACK");
}

}  // namespace
}  // namespace quor::db
