/*
 * Exercises the read side of the runtime store, get_runtime_snapshot and list_execution_events,
 * with each test on a fresh target directory. put_events seeds a state file at revision 5 and an
 * events file, and the first read of the root takes both in, giving imported events the actor
 * "legacy-import". tamper writes rows straight into the database to build states the daemon never
 * writes. The tests cover the default answer, row order, paging by revision, and which decoding
 * failures fail which call.
 */
#include "db/snapshot.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "db/outputs.h"
#include "store/schema.h"
#include "store/target_root.h"
#include "support/temp_dir.h"

namespace quor::db {
namespace {

using quor::testing::TempDir;
using quor::testing::write_file;

class SnapshotTest : public ::testing::Test {
 protected:
  // Runs statements on the target's database with foreign keys off, to plant rows
  // that the daemon itself never writes.
  void tamper(const std::string& sql) {
    auto conn = open_connection(dir_.path());
    ASSERT_TRUE(conn) << conn.error().message();
    ASSERT_TRUE(conn->exec_batch(("PRAGMA foreign_keys=OFF;" + sql).c_str()));
  }
  // The state file's revision 5 is independent of the event lines, so a test can tell the
  // snapshot's revision (5) apart from the last event's revision.
  void put_events(const std::string& lines) {
    write_file(dir_ / ".agent/state/execution-state.json",
               R"({"artifactType":"quor-control/execution-state","version":1,"revision":5,)"
               R"("lifecycle":"running","lastUpdatedAt":"T5"})");
    write_file(dir_ / ".agent/state/execution-events.ndjson", lines);
  }
  // Each line ends in a newline, so line(1) + line(2) is a two-line ndjson body.
  static std::string line(int revision) {
    return R"({"revision":)" + std::to_string(revision) +
           R"(,"type":"step","lifecycle":"running","blockedBy":[],"artifacts":{},"recordedAt":"T"})"
           "\n";
  }
  // After recording any failure this returns an empty list, which still compares unequal to a
  // non-empty expectation; latest_revision is the state file's 5 whatever range is asked for.
  std::vector<int64_t> revisions(std::optional<int64_t> after) {
    auto list = list_execution_events({dir_.str(), after});
    EXPECT_TRUE(list) << list.error().message();
    std::vector<int64_t> got;
    if (list) {
      EXPECT_EQ(list->latest_revision, 5);
      for (const RuntimeEvent& e : list->events) got.push_back(e.revision);
    }
    return got;
  }
  TempDir dir_;
};

TEST_F(SnapshotTest, NewRootAnswersTheSeededState) {
  // Surrounding blanks are trimmed and the trailing "/./" is resolved, so the answer names
  // dir_.str() exactly.
  auto snap = get_runtime_snapshot("  " + dir_.str() + "/./ \t");
  ASSERT_TRUE(snap) << snap.error().message();
  EXPECT_EQ(snap->target_root, dir_.str());
  EXPECT_EQ(snap->revision, 0);
  EXPECT_EQ(snap->lifecycle, RuntimeLifecycle::kIdle);
  EXPECT_EQ(snap->last_event, std::nullopt);
  EXPECT_EQ(snap->readiness.label, "Ready");
  EXPECT_EQ(snap->decision.current_step_id, "idle");
  EXPECT_EQ(snap->decision.decision_source, "runtime-default");
  EXPECT_EQ(snap->decision.updated_at, snap->last_updated_at);
  std::vector<std::string> names;
  for (const DerivedOutputStatus& s : snap->derived_freshness) {
    names.push_back(s.output_name);
    EXPECT_EQ(s.freshness, "stale") << s.output_name;
    EXPECT_EQ(s.path, lossy_path_text(output_path(dir_.path(), s.output_name))) << s.output_name;
    EXPECT_EQ(s.invalidated_at, snap->last_updated_at) << s.output_name;
  }
  // Seven default outputs come back in name order, each stale since the snapshot's own update time
  // and pointing at its file under the target.
  EXPECT_EQ(names, (std::vector<std::string>{"decision-logic", "execution-events", "execution-plan",
                                             "execution-state", "repo-control-snapshot",
                                             "runtime-lifecycle", "workflow"}));
  // Reading a new root creates its database file.
  EXPECT_TRUE(std::filesystem::exists(runtime_db_path(dir_.path())));
}

TEST_F(SnapshotTest, BlankRootIsRefused) {
  // Empty and whitespace-only roots are refused by both calls with the same message.
  for (const std::string& root : {std::string(""), std::string(" \t\n")}) {
    auto snap = get_runtime_snapshot(root);
    ASSERT_FALSE(snap);
    EXPECT_EQ(snap.error().message(), "target_root is required");
    auto list = list_execution_events({root, std::nullopt});
    ASSERT_FALSE(list);
    EXPECT_EQ(list.error().message(), "target_root is required");
  }
}

TEST_F(SnapshotTest, LastEventAndCustomFreshnessRows) {
  put_events(line(1) + line(2));
  auto snap = get_runtime_snapshot(dir_.str());
  ASSERT_TRUE(snap) << snap.error().message();
  ASSERT_TRUE(snap->last_event);
  EXPECT_EQ(snap->last_event->revision, 2);
  EXPECT_EQ(snap->last_event->actor, "legacy-import");
  // The snapshot's revision is the state file's 5, not the highest imported event's 2.
  EXPECT_EQ(snap->revision, 5);

  // Two planted rows sit beside the seven defaults, with names outside the default set.
  tamper(
      "INSERT INTO derived_outputs (target_id, output_name, path, freshness) VALUES "
      "(1, 'Zeta', 'p', 'fresh'), (1, 'alpha', 'p', 'fresh');");
  snap = get_runtime_snapshot(dir_.str());
  ASSERT_TRUE(snap);
  ASSERT_EQ(snap->derived_freshness.size(), 9u);
  // Names sort by bytes: 'Z' is below every lowercase letter, so "Zeta" comes before "alpha" and
  // before "decision-logic".
  EXPECT_EQ(snap->derived_freshness.front().output_name, "Zeta");  // byte order
  EXPECT_EQ(snap->derived_freshness[1].output_name, "alpha");
}

TEST_F(SnapshotTest, DanglingLastEventIdGivesNoLastEvent) {
  ASSERT_TRUE(get_runtime_snapshot(dir_.str()));
  // 999 names no event; only the disabled foreign keys let this row stand.
  tamper("UPDATE execution_state SET last_event_id = 999;");
  auto snap = get_runtime_snapshot(dir_.str());
  ASSERT_TRUE(snap) << snap.error().message();
  // A dangling id is read as no last event, not as an error.
  EXPECT_EQ(snap->last_event, std::nullopt);
}

TEST_F(SnapshotTest, EventListAfterRevision) {
  put_events(line(0) + line(1) + line(2) + line(3));
  // With no bound, revision 0 is left out, as if after were 0; passing -1 brings it back.
  EXPECT_EQ(revisions(std::nullopt), (std::vector<int64_t>{1, 2, 3}));
  EXPECT_EQ(revisions(-1), (std::vector<int64_t>{0, 1, 2, 3}));
  EXPECT_EQ(revisions(2), (std::vector<int64_t>{3}));
  // Asking at or past the latest revision gives an empty list, not an error.
  EXPECT_EQ(revisions(5), (std::vector<int64_t>{}));
  EXPECT_EQ(revisions(100), (std::vector<int64_t>{}));
}

TEST_F(SnapshotTest, UndecodableEventRowsFailTheWholeAnswer) {
  put_events(line(1) + line(2));
  ASSERT_TRUE(get_runtime_snapshot(dir_.str()));

  // 'paused' is not a lifecycle the row mapping accepts, so revision 1 no longer decodes and the
  // whole listing fails instead of skipping that row.
  tamper("UPDATE execution_events SET lifecycle = 'paused' WHERE revision = 1;");
  auto list = list_execution_events({dir_.str(), std::nullopt});
  ASSERT_FALSE(list);
  EXPECT_EQ(list.error().message(), "Query is not read-only");
  // The last event (revision 2) still decodes, and the list above it too.
  EXPECT_TRUE(get_runtime_snapshot(dir_.str()));
  // A bound of 1 leaves the broken revision out of the range, so this listing succeeds.
  EXPECT_EQ(revisions(1), (std::vector<int64_t>{2}));

  tamper("UPDATE execution_events SET artifacts_json = '{' WHERE revision = 2;");
  auto snap = get_runtime_snapshot(dir_.str());
  ASSERT_FALSE(snap);
  // Unlike a dangling id, a last event that exists but does not decode fails the snapshot.
  EXPECT_EQ(snap.error().message(), "failed to load last execution event");
  list = list_execution_events({dir_.str(), 1});
  ASSERT_FALSE(list);
  EXPECT_EQ(list.error().message(), "Query is not read-only");
}

TEST_F(SnapshotTest, UndecodableStateOrDecisionFails) {
  ASSERT_TRUE(get_runtime_snapshot(dir_.str()));
  // recovery_json must hold JSON text; SQL NULL does not decode.
  tamper("UPDATE decision_state SET recovery_json = NULL;");
  auto snap = get_runtime_snapshot(dir_.str());
  ASSERT_FALSE(snap);
  EXPECT_EQ(snap.error().message(), "failed to load decision_state row");

  tamper("UPDATE execution_state SET blocked_by_json = 'x';");
  snap = get_runtime_snapshot(dir_.str());
  ASSERT_FALSE(snap);
  EXPECT_EQ(snap.error().message(), "failed to load execution_state row");
  // The listing also reads the state row, for latest_revision, so it fails with the state row's
  // message.
  auto list = list_execution_events({dir_.str(), std::nullopt});
  ASSERT_FALSE(list);
  EXPECT_EQ(list.error().message(), "failed to load execution_state row");
}

}  // namespace
}  // namespace quor::db
