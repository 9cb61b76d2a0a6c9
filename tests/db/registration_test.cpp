/*
 * Tests ensure_initialized, which registers a repo root in its runtime database and, on the first
 * call, creates its state rows. Those rows are the execution state, the decision, a revision
 * record and seven derived outputs, either seeded idle at revision 0 or imported from legacy files
 * under .agent/state. The fixture opens a fresh connection for each call and reads the database
 * file directly to check rows. The tests cover the seed, later calls that only refresh the
 * registration, restoring a deleted decision, three kinds of import, failures that must leave no
 * state rows while the registration stays, and many concurrent first calls on one root.
 */
#include "db/registration.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "db/state_rows.h"
#include "store/schema.h"
#include "support/busy_timeout.h"
#include "support/sql_query.h"
#include "support/temp_dir.h"

namespace quor::db {
namespace {

using quor::testing::sql_rows;
using quor::testing::sql_value;
using quor::testing::SqlRow;
using quor::testing::TempDir;
using quor::testing::write_file;

class RegistrationTest : public ::testing::Test {
 protected:
  // The last path component "repo" is the default label the tests expect.
  void SetUp() override { root_ = dir_.path() / "repo"; }

  // Opens a new connection on each call, so repeated calls behave like separate processes; it
  // returns the target id or the first error.
  Result<int64_t> init(const std::optional<std::string>& label = std::nullopt,
                       const std::optional<std::string>& type = std::nullopt,
                       const std::optional<std::string>& profile = std::nullopt) {
    auto conn = open_connection(root_);
    if (!conn) return std::unexpected(conn.error());
    return ensure_initialized(*conn, root_, label, type, profile);
  }
  std::vector<SqlRow> rows(const std::string& sql) { return sql_rows(db(), sql); }
  std::optional<std::string> value(const std::string& sql) { return sql_value(db(), sql); }
  std::filesystem::path db() const { return runtime_db_path(root_); }
  // Writes under root_/.agent/state, the directory the legacy import reads.
  void put(const std::string& name, const std::string& text) {
    write_file(root_ / ".agent" / "state" / name, text);
  }
  // COUNT(*) always yields one row, so dereferencing the value is fine here.
  int state_count() { return std::stoi(*value("SELECT COUNT(*) FROM execution_state")); }

  TempDir dir_;
  std::filesystem::path root_;
};

// The seeded target has created_at equal to last_seen_at (shown as "1"). The decision, revision
// record and outputs all take the state's updated_at as their time.
TEST_F(RegistrationTest, NewRootIsSeededIdleAtRevisionZero) {
  auto id = init();
  ASSERT_TRUE(id) << id.error().message();

  auto target = rows(
      "SELECT id, canonical_root, root_label, project_type, profile_name, "
      "created_at = last_seen_at FROM repo_targets");
  EXPECT_EQ(target, (std::vector<SqlRow>{{std::to_string(*id), root_.string(), "repo", std::nullopt,
                                          std::nullopt, "1"}}));

  auto state = rows(
      "SELECT revision, lifecycle, operation_id, task, source_command, reason, "
      "next_command, blocked_by_json, artifacts_json, last_event_id FROM "
      "execution_state");
  EXPECT_EQ(state, (std::vector<SqlRow>{{"0", "idle", std::nullopt, std::nullopt, std::nullopt,
                                         std::nullopt, std::nullopt, "[]", "{}", std::nullopt}}));
  const std::optional<std::string> seed_time = value("SELECT updated_at FROM execution_state");

  auto decision = rows(
      "SELECT revision, current_step_id, current_step_label, "
      "current_step_status, next_action_json, recovery_json, decision_source, "
      "updated_at FROM decision_state");
  EXPECT_EQ(decision, (std::vector<SqlRow>{{"0", "idle", "Idle", "pending", "null", "null",
                                            "runtime-default", seed_time}}));

  // A StoredExecutionState with only target_id and updated_at set must hash to the seed's digest,
  // so its defaults match the seeded row.
  StoredExecutionState seeded;
  seeded.target_id = *id;
  seeded.updated_at = seed_time;
  auto digest = state_digest(seeded);
  ASSERT_TRUE(digest);
  auto revisions = rows(
      "SELECT revision, change_kind, trigger_command, state_digest, "
      "compatibility_dirty, recorded_at FROM state_revisions");
  EXPECT_EQ(revisions, (std::vector<SqlRow>{{"0", "seed", std::nullopt, *digest, "1", seed_time}}));

  auto outputs = rows(
      "SELECT output_name, freshness, source_revision, invalidated_at FROM "
      "derived_outputs ORDER BY output_name");
  // Each output row is compared with its own name, so all seven must be stale, with no source
  // revision and the seed time.
  ASSERT_EQ(outputs.size(), 7u);
  for (const SqlRow& row : outputs) {
    EXPECT_EQ(row, (SqlRow{row[0], "stale", std::nullopt, seed_time}));
  }
  EXPECT_EQ(value("SELECT COUNT(*) FROM execution_events"), "0");
}

// A missing label falls back to the default, but an empty label is stored as given. A missing type
// or profile keeps the stored value. The state, revision and decision rows stay untouched.
TEST_F(RegistrationTest, LaterCallsOnlyRefreshTheRegistration) {
  ASSERT_TRUE(init("Label", "rust", "default"));
  auto before = rows("SELECT * FROM execution_state");
  EXPECT_EQ(rows("SELECT root_label, project_type, profile_name FROM repo_targets"),
            (std::vector<SqlRow>{{"Label", "rust", "default"}}));

  // No label: back to the last path component; no type or profile: kept.
  ASSERT_TRUE(init());
  EXPECT_EQ(rows("SELECT root_label, project_type, profile_name FROM repo_targets"),
            (std::vector<SqlRow>{{"repo", "rust", "default"}}));
  ASSERT_TRUE(init("", "node", std::nullopt));
  EXPECT_EQ(rows("SELECT root_label, project_type, profile_name FROM repo_targets"),
            (std::vector<SqlRow>{{"", "node", "default"}}));

  EXPECT_EQ(rows("SELECT * FROM execution_state"), before);
  EXPECT_EQ(value("SELECT COUNT(*) FROM state_revisions"), "1");
  EXPECT_EQ(value("SELECT COUNT(*) FROM decision_state"), "1");
  EXPECT_EQ(value("SELECT COUNT(*) FROM repo_targets"), "1");
}

// A trailing slash is skipped. A root with no usable last component, such as "/" or a path ending
// in "..", is returned whole.
TEST(DefaultRootLabelTest, LastPathComponent) {
  struct Case {
    std::string root, label;
  } cases[] = {{"/", "/"},
               {"/home/u/repo", "repo"},
               {"relative/dir", "dir"},
               {"relative/dir/", "dir"},
               {"single", "single"},
               {"/a/b/..", "/a/b/.."}};
  for (const Case& c : cases) EXPECT_EQ(default_root_label(c.root), c.label) << c.root;
}

// The block closes its connection before the next init. The restored decision takes the state's
// revision and its changed updated_at, proving it is rebuilt from the current state row.
TEST_F(RegistrationTest, MissingDecisionIsRestoredFromTheState) {
  ASSERT_TRUE(init());
  {
    auto conn = open_connection(root_);
    ASSERT_TRUE(conn);
    ASSERT_TRUE(conn->execute("UPDATE execution_state SET updated_at = 'T-STATE'", {}));
    ASSERT_TRUE(conn->execute("DELETE FROM decision_state", {}));
  }
  ASSERT_TRUE(init());
  EXPECT_EQ(rows("SELECT revision, current_step_id, updated_at FROM decision_state"),
            (std::vector<SqlRow>{{"0", "idle", "T-STATE"}}));
}

// The file's revision 3 and lastUpdatedAt carry into every table. The import writes one event
// whose type and actor are both "legacy-import", while the revision's change_kind is spelled
// "legacy_import". A running lifecycle gives the decision step "execute_packet".
TEST_F(RegistrationTest, StateFileImportReplacesTheSeed) {
  put("execution-state.json",
      R"({"artifactType":"quor-control/execution-state","version":1,"revision":3,)"
      R"("sourceCommand":"quor run","lifecycle":"running","lastUpdatedAt":"2026-02-03T04:05:06Z"})");
  auto id = init();
  ASSERT_TRUE(id) << id.error().message();
  const std::string t = "2026-02-03T04:05:06Z";
  auto events = rows(
      "SELECT event_id, revision, event_type, lifecycle, source_command, actor, "
      "recorded_at FROM execution_events");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0], (SqlRow{events[0][0], "3", "legacy-import", "running", "quor run",
                               "legacy-import", t}));
  EXPECT_EQ(rows("SELECT revision, lifecycle, last_event_id, updated_at FROM execution_state"),
            (std::vector<SqlRow>{{"3", "running", events[0][0], t}}));
  EXPECT_EQ(rows("SELECT revision, current_step_id, decision_source, updated_at FROM "
                 "decision_state"),
            (std::vector<SqlRow>{{"3", "execute_packet", "runtime-default", t}}));
  auto revision = rows(
      "SELECT revision, change_kind, trigger_command, compatibility_dirty, "
      "recorded_at FROM state_revisions");
  EXPECT_EQ(revision, (std::vector<SqlRow>{{"3", "legacy_import", "quor run", "1", t}}));
  EXPECT_EQ(rows("SELECT DISTINCT freshness, invalidated_at FROM derived_outputs"),
            (std::vector<SqlRow>{{"stale", t}}));
  EXPECT_EQ(value("SELECT COUNT(*) FROM derived_outputs"), "7");
}

// With no time in the file, one import time is taken and shared by every table.
TEST_F(RegistrationTest, StateFileWithoutTimeUsesOneImportTimeAndHashesNull) {
  put("execution-state.json",
      R"({"artifactType":"quor-control/execution-state","version":1,"revision":2,"lifecycle":"queued"})");
  auto id = init();
  ASSERT_TRUE(id) << id.error().message();
  const std::optional<std::string> now = value("SELECT updated_at FROM execution_state");
  EXPECT_NE(now, std::nullopt);
  EXPECT_EQ(value("SELECT recorded_at FROM execution_events"), now);
  EXPECT_EQ(value("SELECT updated_at FROM decision_state"), now);
  EXPECT_EQ(value("SELECT recorded_at FROM state_revisions"), now);
  EXPECT_EQ(value("SELECT DISTINCT invalidated_at FROM derived_outputs"), now);

  auto loaded = [&] {
    auto conn = open_connection(root_);
    return load_state_row(*conn, *id);
  }();
  ASSERT_TRUE(loaded);
  StoredExecutionState hashed = *loaded;
  // The digest is computed with updated_at null, so the stored row's time does not enter it.
  hashed.updated_at.reset();
  EXPECT_EQ(value("SELECT state_digest FROM state_revisions"), *state_digest(hashed));
}

// A plan file alone maps "executing" to lifecycle "running" and takes the first of nextCommands.
// It records revision 0 with no event and no trigger.
TEST_F(RegistrationTest, DerivedImportRecordsRevisionZeroWithoutEvent) {
  put("execution-plan.json", R"({"state":"executing","task":"T","nextCommands":["a","b"]})");
  ASSERT_TRUE(init());
  EXPECT_EQ(rows("SELECT revision, lifecycle, task, next_command, last_event_id FROM "
                 "execution_state"),
            (std::vector<SqlRow>{{"0", "running", "T", "a", std::nullopt}}));
  EXPECT_EQ(rows("SELECT revision, change_kind, trigger_command FROM state_revisions"),
            (std::vector<SqlRow>{{"0", "legacy_import", std::nullopt}}));
  EXPECT_EQ(value("SELECT COUNT(*) FROM execution_events"), "0");
}

// A lastEvent that fails to parse makes the read fail with a message naming the file. The loop
// shows that a retry fails the same way and still leaves no state rows.
TEST_F(RegistrationTest, UnreadableLegacyFileLeavesNoState) {
  put("execution-state.json",
      R"({"artifactType":"quor-control/execution-state","version":1,"revision":1,"lifecycle":"idle","lastEvent":{}})");
  const std::string message =
      "failed to read " + (root_ / ".agent/state/execution-state.json").string();
  for (int attempt = 0; attempt < 2; ++attempt) {
    auto id = init();
    ASSERT_FALSE(id);
    EXPECT_EQ(id.error().message(), message);
    EXPECT_EQ(state_count(), 0);
  }
  EXPECT_EQ(value("SELECT COUNT(*) FROM repo_targets"), "1");  // registration stays

  // With the bad file gone, the next init seeds normally, so the failed attempts left nothing that
  // blocks seeding.
  std::filesystem::remove(root_ / ".agent/state/execution-state.json");
  ASSERT_TRUE(init());
  EXPECT_EQ(value("SELECT change_kind FROM state_revisions"), "seed");
}

TEST_F(RegistrationTest, ImportFailingMidwayWritesNothing) {
  put("execution-state.json",
      R"({"artifactType":"quor-control/execution-state","version":1,"revision":4,"lifecycle":"running"})");
  const std::string line =
      R"({"revision":1,"type":"a","lifecycle":"running","blockedBy":[],"artifacts":{},"recordedAt":"t"})";
  // Both event lines claim revision 1, so the second insert breaks the (target_id, revision)
  // uniqueness.
  put("execution-events.ndjson", line + "\n" + line + "\n");  // same revision twice
  auto id = init();
  ASSERT_FALSE(id);
  EXPECT_EQ(id.error().message(),
            "UNIQUE constraint failed: execution_events.target_id, execution_events.revision");
  // The failure came after other rows were written, yet every state table is empty, so the import
  // is undone as a whole.
  EXPECT_EQ(state_count(), 0);
  for (const char* table :
       {"execution_events", "decision_state", "state_revisions", "derived_outputs"}) {
    EXPECT_EQ(value(std::string("SELECT COUNT(*) FROM ") + table), "0") << table;
  }
}

// Each of the 8 rounds uses a new root, so every round is a first registration raced by 12
// threads.
TEST_F(RegistrationTest, ConcurrentFirstCallsBootstrapOnce) {
  constexpr int kRounds = 8;
  constexpr int kThreads = 12;
  for (int round = 0; round < kRounds; ++round) {
    root_ = dir_.path() / ("repo" + std::to_string(round));
    // Connections are opened first, so the calls themselves start together.
    std::vector<Connection> conns;
    for (int i = 0; i < kThreads; ++i) {
      auto conn = open_connection(root_);
      ASSERT_TRUE(conn) << conn.error().message();
      conns.push_back(std::move(*conn));
    }
    std::vector<std::thread> threads;
    std::vector<std::string> errors(kThreads);
    std::atomic<int> ready{0};
    for (int i = 0; i < kThreads; ++i) {
      threads.emplace_back([&, i] {
        // A spin barrier: no thread calls ensure_initialized until all 12 have arrived.
        ready.fetch_add(1);
        while (ready.load() < kThreads) std::this_thread::yield();
        const auto start = std::chrono::steady_clock::now();
        auto id = ensure_initialized(conns[i], root_, std::nullopt, std::nullopt, std::nullopt);
        // A slow disk may keep the bootstrap's lock through the busy timeout.
        if (!id && !quor::testing::locked_after_busy_timeout(id.error().message(), start))
          errors[i] = id.error().message();
      });
    }
    for (auto& t : threads) t.join();
    for (int i = 0; i < kThreads; ++i) {
      EXPECT_EQ(errors[i], "") << "round " << round << ", thread " << i;
    }
    // Whatever the interleaving, exactly one seed revision, one decision and seven outputs must
    // exist.
    EXPECT_EQ(rows("SELECT revision, change_kind FROM state_revisions"),
              (std::vector<SqlRow>{{"0", "seed"}}))
        << "round " << round;
    EXPECT_EQ(value("SELECT COUNT(*) FROM decision_state"), "1") << "round " << round;
    EXPECT_EQ(value("SELECT COUNT(*) FROM derived_outputs"), "7") << "round " << round;
  }
}

}  // namespace
}  // namespace quor::db
