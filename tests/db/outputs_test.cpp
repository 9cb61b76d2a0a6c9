/*
 * Tests the derived-output registry: the fixed output name lists, how a name maps to a file under
 * .agent/state, and which names count as plain. It also checks how mark_output_fresh,
 * mark_output_error and the stale marks update rows in derived_outputs. The fixture opens a
 * connection on a temporary root, inserts a repo_targets row by hand and keeps its rowid as the
 * target id. Each test then applies marks and compares the raw rows read back by a separate SQL
 * query ordered by output name.
 */
#include "db/outputs.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "store/schema.h"
#include "store/target_root.h"
#include "support/sql_query.h"
#include "support/temp_dir.h"

namespace quor::db {
namespace {

using quor::testing::sql_rows;
using quor::testing::SqlRow;
using quor::testing::TempDir;

class OutputsTest : public ::testing::Test {
 protected:
  // Inserting the target row directly gives derived_outputs a valid foreign key without any
  // further initialization.
  void SetUp() override {
    auto c = open_connection(dir_.path());
    ASSERT_TRUE(c) << c.error().message();
    conn_.emplace(std::move(*c));
    auto r = conn_->execute(
        "INSERT INTO repo_targets (canonical_root, root_label, created_at, last_seen_at) "
        "VALUES (?1, 'root', 't0', 't0')",
        {dir_.str()});
    ASSERT_TRUE(r) << r.error().message();
    target_ = conn_->last_insert_rowid();
  }

  // output_name, path, source_revision, freshness, generated_at, invalidated_at, last_error
  std::vector<SqlRow> rows() {
    // Rows come back in name order, with source_revision as text such as "4" and SQL NULL as
    // nullopt.
    return sql_rows(runtime_db_path(dir_.path()),
                    "SELECT output_name, path, source_revision, freshness, generated_at, "
                    "invalidated_at, last_error FROM derived_outputs ORDER BY output_name");
  }
  std::string path_of(const std::string& name) {
    return lossy_path_text(output_path(dir_.path(), name));
  }

  TempDir dir_;
  std::optional<Connection> conn_;
  int64_t target_ = 0;
};

TEST(OutputNamesTest, ListsAndFiles) {
  // All seven outputs are listed; the refresh list leaves out repo-control-snapshot, and the
  // default list holds only the two execution documents.
  EXPECT_EQ(all_output_names(),
            (std::vector<std::string>{"execution-state", "execution-events",
                                      "repo-control-snapshot", "runtime-lifecycle", "workflow",
                                      "execution-plan", "decision-logic"}));
  EXPECT_EQ(refresh_output_names(),
            (std::vector<std::string>{"execution-state", "execution-events", "runtime-lifecycle",
                                      "workflow", "execution-plan", "decision-logic"}));
  EXPECT_EQ(default_materialized_outputs(),
            (std::vector<std::string>{"execution-state", "execution-events"}));

  struct Case {
    std::string name;
    std::string file;
  } cases[] = {
      {"execution-state", "/r/.agent/state/execution-state.json"},
      {"execution-events", "/r/.agent/state/execution-events.ndjson"},
      {"repo-control-snapshot", "/r/.agent/state/repo-control-snapshot.json"},
      {"workflow", "/r/.agent/state/workflow.json"},
      {"decision-logic", "/r/.agent/state/decision-logic.json"},
      {"custom-report", "/r/.agent/state/custom-report.json"},
      {"nested/name", "/r/.agent/state/nested/name.json"},
      {"execution-events.ndjson", "/r/.agent/state/execution-events.ndjson.json"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(output_path("/r", c.name).string(), c.file) << c.name;
  }
}

TEST(OutputNamesTest, PlainNames) {
  struct Case {
    std::string name;
    bool plain;
  } cases[] = {{"workflow", true},  {"custom.report", true}, {"..x", true},  {"", false},
               {".", false},        {"..", false},           {"a/b", false}, {"/abs", false},
               {"trailing/", false}};
  for (const Case& c : cases) EXPECT_EQ(is_plain_output_name(c.name), c.plain) << c.name;
}

// On a new target each of the seven outputs gets a stale row with its path and the invalidation
// time, but no revision, generation time or error.
TEST_F(OutputsTest, AllStaleOnNewTargetCreatesSevenRows) {
  ASSERT_TRUE(mark_all_outputs_stale(*conn_, target_, dir_.path(), "T1"));
  std::vector<SqlRow> expected;
  // Listed alphabetically because rows() orders by output name.
  for (std::string name :
       {"decision-logic", "execution-events", "execution-plan", "execution-state",
        "repo-control-snapshot", "runtime-lifecycle", "workflow"}) {
    expected.push_back(
        {name, path_of(name), std::nullopt, "stale", std::nullopt, "T1", std::nullopt});
  }
  EXPECT_EQ(rows(), expected);
}

// A stale mark keeps source_revision and generated_at from the fresh mark and only adds the
// invalidation time.
TEST_F(OutputsTest, StaleAfterFreshKeepsTheGeneration) {
  ASSERT_TRUE(mark_output_fresh(*conn_, target_, dir_.path(), "workflow", 4, "T4"));
  ASSERT_TRUE(
      mark_outputs_stale(*conn_, target_, dir_.path(), std::vector<std::string>{"workflow"}, "T5"));
  EXPECT_EQ(rows(), (std::vector<SqlRow>{{"workflow", path_of("workflow"), "4", "stale", "T4", "T5",
                                          std::nullopt}}));
}

// An error keeps the last good revision and time, and a later fresh mark clears both the
// invalidation time and the message.
TEST_F(OutputsTest, ErrorKeepsLastGoodGenerationAndFreshClearsIt) {
  ASSERT_TRUE(mark_output_fresh(*conn_, target_, dir_.path(), "workflow", 2, "T2"));
  ASSERT_TRUE(mark_output_error(*conn_, target_, dir_.path(), "workflow", "disk full", "T3"));
  EXPECT_EQ(rows(), (std::vector<SqlRow>{
                        {"workflow", path_of("workflow"), "2", "error", "T2", "T3", "disk full"}}));

  ASSERT_TRUE(mark_output_fresh(*conn_, target_, dir_.path(), "workflow", 3, "T4"));
  EXPECT_EQ(rows(), (std::vector<SqlRow>{{"workflow", path_of("workflow"), "3", "fresh", "T4",
                                          std::nullopt, std::nullopt}}));

  // An error on a new row has no generation; a later stale mark clears the message.
  ASSERT_TRUE(mark_output_error(*conn_, target_, dir_.path(), "bogus", "unknown output", "T5"));
  ASSERT_TRUE(
      mark_outputs_stale(*conn_, target_, dir_.path(), std::vector<std::string>{"bogus"}, "T6"));
  // bogus sorts before workflow, so it is the first row.
  EXPECT_EQ(rows()[0], (SqlRow{"bogus", path_of("bogus"), std::nullopt, "stale", std::nullopt, "T6",
                               std::nullopt}));
}

// An empty list is a no-op, a repeated name yields one row, and a nested name gets its row without
// any directory being created.
TEST_F(OutputsTest, StaleListEdgeCases) {
  ASSERT_TRUE(mark_outputs_stale(*conn_, target_, dir_.path(), std::vector<std::string>{}, "T1"));
  EXPECT_TRUE(rows().empty());

  std::vector<std::string> twice{"workflow", "sub/dir", "workflow"};
  ASSERT_TRUE(mark_outputs_stale(*conn_, target_, dir_.path(), twice, "T2"));
  EXPECT_EQ(rows(), (std::vector<SqlRow>{{"sub/dir", dir_.str() + "/.agent/state/sub/dir.json",
                                          std::nullopt, "stale", std::nullopt, "T2", std::nullopt},
                                         {"workflow", path_of("workflow"), std::nullopt, "stale",
                                          std::nullopt, "T2", std::nullopt}}));
  EXPECT_FALSE(std::filesystem::exists(dir_ / ".agent/state/sub"));
}

// The marks run inside the caller's transaction, which ends uncommitted with this block, so none
// of the rows remain.
TEST_F(OutputsTest, MarksRollBackWithTheCallersTransaction) {
  {
    auto tx = Transaction::begin_immediate(*conn_);
    ASSERT_TRUE(tx) << tx.error().message();
    ASSERT_TRUE(mark_all_outputs_stale(*tx, target_, dir_.path(), "T1"));
  }
  EXPECT_TRUE(rows().empty());
}

// A target id with no repo_targets row trips the foreign key, and SQLite's message is passed
// through without wrapping.
TEST_F(OutputsTest, UnregisteredTargetFailsWithSqliteError) {
  auto r = mark_output_fresh(*conn_, target_ + 100, dir_.path(), "workflow", 1, "T1");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "FOREIGN KEY constraint failed");
  EXPECT_TRUE(r.error().causes().empty());
}

}  // namespace
}  // namespace quor::db
