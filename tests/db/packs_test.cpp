/*
 * Tests the repo pack selection calls, set and clear, against a real runtime database in a
 * temporary directory. The helpers wrap caller fields into JSON request bodies that always carry
 * the target root. The table test seeds a fully populated state, then runs a list of steps in
 * order on one target. For each step it checks the returned snapshot, the repo_pack_selection
 * rows, the new event, and the decision_state and state_revisions rows. Two more tests check that
 * a status lookup registers an unseen root, and that a clash at the next revision rolls the whole
 * change back.
 */
#include "db/packs.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "db/snapshot.h"
#include "db/transitions.h"
#include "models/json_record.h"
#include "support/sql_file.h"
#include "support/state_digest.h"
#include "support/temp_dir.h"

namespace quor::db {
namespace {

using quor::testing::quoted_json;
using quor::testing::runtime_db_of;
using quor::testing::SqlFile;
using quor::testing::TempDir;
using Opt = std::optional<std::string>;

// Parses a request of type R from a body whose first member is targetRoot; for example fields
// "\"packId\":\"a\"" give {"targetRoot":"<dir>","packId":"a"}. A parse error is recorded as a
// non-fatal failure with the body, so the test goes on with a default R.
template <class R>
R request(const TempDir& dir, const std::string& fields) {
  // The comma goes in only when fields is non-empty, so an empty field string still yields valid
  // JSON such as {"targetRoot":"<dir>"}.
  const std::string body =
      "{\"targetRoot\":" + quoted_json(dir.str()) + (fields.empty() ? "" : ",") + fields + "}";
  auto r = json::read_body<R>(body);
  if (!r) ADD_FAILURE() << body << ": " << r.error().to_string();
  return r ? *r : R{};
}

Result<RuntimeSnapshot> set_pack(const TempDir& dir, const std::string& fields) {
  return set_repo_pack_selection(request<SetRepoPackSelectionRequest>(dir, fields));
}
Result<RuntimeSnapshot> clear_pack(const TempDir& dir, const std::string& fields) {
  return clear_repo_pack_selection(request<ClearRepoPackSelectionRequest>(dir, fields));
}

// Serialising the whole snapshot lets one string comparison cover every field, including those
// without their own equality check.
std::string answer_text(const RuntimeSnapshot& s) { return json::write(json::to_value(s)); }

// A state with every field set and a caller's decision, so carrying is visible.
RuntimeSnapshot prepare_state(const TempDir& dir) {
  // The explicit decision with decisionSource "caller" and a fixed updatedAt is what the end of
  // the table test checks, to prove pack changes carry the decision forward untouched.
  auto r = transition_execution_state(request<TransitionExecutionStateRequest>(
      dir,
      R"("eventType":"start","lifecycle":"running","operationId":"op-1","task":"t",)"
      R"("sourceCommand":"quor run","reason":"r","nextCommand":"n","blockedBy":["b"],)"
      R"("artifacts":{"k":["v"]},"invalidateOutputs":[],"materializeOutputs":["execution-state"],)"
      R"("decision":{"currentStepId":"s","currentStepLabel":"S","currentStepStatus":"running",)"
      R"("readinessLabel":"L","readinessTone":"T","readinessDetail":"D","decisionSource":"caller",)"
      R"("updatedAt":"2020-01-01T00:00:00Z"})"));
  if (!r) ADD_FAILURE() << r.error().message();
  return r ? *r : RuntimeSnapshot{};
}

// One row of the step table. When changes is true, event_type, reason, trigger and actor are the
// expected fields of the new last event, and selection is the single expected repo_pack_selection
// row, or nullopt when no row should remain. When changes is false, these fields are not read.
struct PackStep {
  const char* name;
  bool set;            // else clear
  const char* fields;  // body members besides "targetRoot"
  bool changes;
  std::optional<std::pair<std::string, std::string>> selection;  // pack id, source
  const char* event_type = "";
  const char* reason = "";
  // Expected as both the event's source_command and the revision's trigger_command; it stays
  // nullopt for steps whose body has no triggerCommand.
  Opt trigger = std::nullopt;
  // The actor expected when the request body names none; step 3 overrides it with "me".
  const char* actor = "quor-runtime-pack";
};

// The steps run in order on one target; each starts where the last ended.
const PackStep kPackSteps[] = {
    {"set without source", true, R"("packId":"pack-a")", true,
     std::pair{"pack-a", "runtime-explicit"}, "repo-pack-selected", "Selected MCP pack pack-a."},
    {"same pack again changes nothing", true,
     R"("packId":"pack-a","selectionSource":"other","triggerCommand":"x","actor":"y")", false,
     std::pair{"pack-a", "runtime-explicit"}},
    {"letter case makes another pack", true,
     R"("packId":"Pack-A","selectionSource":"cli","triggerCommand":"quor pack use","actor":"me")",
     true, std::pair{"Pack-A", "cli"}, "repo-pack-selected", "Selected MCP pack Pack-A.",
     "quor pack use", "me"},
    {"a blank makes another pack", true, R"("packId":" Pack-A")", true,
     std::pair{" Pack-A", "runtime-explicit"}, "repo-pack-selected", "Selected MCP pack  Pack-A."},
    {"clear", false, R"("triggerCommand":"quor pack clear")", true, std::nullopt,
     "repo-pack-cleared", "Cleared the explicit MCP pack selection.", "quor pack clear"},
    {"clear again changes nothing", false, R"("actor":"z")", false, std::nullopt},
    {"empty id and source are stored", true, R"("packId":"","selectionSource":"")", true,
     std::pair{"", ""}, "repo-pack-selected", "Selected MCP pack ."},
};

TEST(PackSelectionTest, SelectionTable) {
  TempDir dir;
  prepare_state(dir);
  // The database file is read directly, to see tables the snapshot does not expose.
  SqlFile sql(runtime_db_of(dir.path()));
  const std::string selection_sql =
      "SELECT selected_pack_id, selection_source, updated_at FROM repo_pack_selection";
  // Left open at "revision = " so that each step can append a revision number and compare two
  // revisions' decision rows.
  const std::string decision_sql =
      "SELECT current_step_id, current_step_label, current_step_status, next_command, "
      "readiness_label, readiness_tone, readiness_detail, next_action_json, recovery_json, "
      "decision_source, updated_at FROM decision_state WHERE revision = ";

  // Step 2 shows that a repeated packId keeps the stored source even when a new one is sent. Steps
  // 3 and 4 show that ids are compared exactly, with no case folding or trimming. Step 6 shows
  // that clearing an empty selection is a no-op.
  for (const auto& step : kPackSteps) {
    SCOPED_TRACE(step.name);
    // Captured for each step because each step starts from the state the previous one left.
    auto before = get_runtime_snapshot(dir.str());
    ASSERT_TRUE(before);
    const auto selection_before = sql.rows(selection_sql);
    const auto events_before = sql.value("SELECT count(*) FROM execution_events");

    auto result = step.set ? set_pack(dir, step.fields) : clear_pack(dir, step.fields);
    ASSERT_TRUE(result) << result.error().message();
    const RuntimeSnapshot& s = *result;

    // A non-changing call must return the prior snapshot unchanged, leave the selection rows as
    // they were and append no event, so no revision is made either.
    if (!step.changes) {
      EXPECT_EQ(answer_text(s), answer_text(*before));
      EXPECT_EQ(sql.rows(selection_sql), selection_before);
      EXPECT_EQ(sql.value("SELECT count(*) FROM execution_events"), events_before);
      continue;
    }

    // Only the revision, the last event and the update time move.
    RuntimeSnapshot expected = *before;
    expected.revision = before->revision + 1;
    expected.last_updated_at = s.last_updated_at;
    expected.last_event = s.last_event;
    EXPECT_EQ(answer_text(s), answer_text(expected));
    ASSERT_TRUE(s.last_updated_at);
    // One timestamp is shared: the selection's updated_at, the event's recorded_at and the
    // revision's recorded_at are all expected to equal it.
    const std::string now = *s.last_updated_at;

    ASSERT_TRUE(s.last_event);
    // The expected event takes operation, lifecycle, task, next command and blocked-by from the
    // prior state; only its generated id is copied from the result.
    RuntimeEvent event;
    event.event_id = s.last_event->event_id;
    event.revision = expected.revision;
    event.operation_id = before->operation_id;
    event.event_type = step.event_type;
    event.lifecycle = before->lifecycle;
    event.task = before->task;
    event.source_command = step.trigger;
    event.reason = step.reason;
    event.next_command = before->next_command;
    event.blocked_by = before->blocked_by;
    event.actor = step.actor;
    event.recorded_at = now;
    EXPECT_EQ(*s.last_event, event);

    const auto selection = sql.rows(selection_sql);
    // A clear is expected to delete the row rather than null its columns, so no row remains.
    if (step.selection) {
      EXPECT_EQ(selection,
                (std::vector<SqlFile::Row>{{step.selection->first, step.selection->second, now}}));
    } else {
      EXPECT_TRUE(selection.empty());
    }

    const std::string rev = std::to_string(expected.revision);
    // The decision row written at the new revision must equal the one at the previous revision.
    EXPECT_EQ(sql.rows(decision_sql + rev),
              sql.rows(decision_sql + std::to_string(before->revision)));
    // change_kind repeats the event type, and compatibility_dirty is "0". The digest is the sha256
    // of the test support's digest text for the returned snapshot.
    EXPECT_EQ(sql.rows("SELECT change_kind, trigger_command, compatibility_dirty, recorded_at, "
                       "state_digest FROM state_revisions WHERE revision = " +
                       rev),
              (std::vector<SqlFile::Row>{
                  {step.event_type, step.trigger, "0", now,
                   quor::testing::sha256_of(quor::testing::expected_digest_text(s))}}));
  }
  // The caller's decision travelled forward unchanged, its time included.
  auto last = get_runtime_snapshot(dir.str());
  ASSERT_TRUE(last);
  EXPECT_EQ(last->decision.decision_source, "caller");
  EXPECT_EQ(last->decision.updated_at, "2020-01-01T00:00:00Z");
  // Five of the seven steps change state and each adds one revision, so 6 means the table started
  // at revision 1 after prepare_state.
  EXPECT_EQ(last->revision, 6);
}

TEST(PackSelectionTest, StatusOfAnUnseenRootRegistersIt) {
  TempDir dir;
  // Surrounding spaces and a trailing "/." must be trimmed and resolved, so the reported root
  // equals dir.str().
  auto status = get_repo_pack_selection_status(" " + dir.str() + "/. ");
  ASSERT_TRUE(status) << status.error().message();
  EXPECT_EQ(status->target_root, dir.str());
  EXPECT_EQ(status->selected_pack_id, std::nullopt);
  EXPECT_EQ(status->selected_pack_source, std::nullopt);
  EXPECT_EQ(status->updated_at, std::nullopt);
  SqlFile sql(runtime_db_of(dir.path()));
  // The status call alone registered the root and seeded it at revision 0.
  EXPECT_EQ(sql.value("SELECT revision FROM execution_state"), Opt("0"));

  ASSERT_TRUE(set_pack(dir, R"("packId":"p","selectionSource":"s")"));
  status = get_repo_pack_selection_status(dir.str());
  ASSERT_TRUE(status);
  EXPECT_EQ(status->selected_pack_id, Opt("p"));
  EXPECT_EQ(status->selected_pack_source, Opt("s"));
  // Registration made no event, so the table holds exactly the one event from the set, and its
  // time is the selection's time.
  EXPECT_EQ(status->updated_at, sql.value("SELECT recorded_at FROM execution_events"));

  // A root made only of blanks is rejected before any lookup.
  auto blank = get_repo_pack_selection_status("  ");
  ASSERT_FALSE(blank);
  EXPECT_EQ(blank.error().message(), "target_root is required");
}

// A writer that recorded the next revision first makes the change fail whole.
TEST(PackSelectionTest, ClashAtNextRevisionRollsBack) {
  // Inserts an event at the current revision plus one, so the next change's own event insert
  // collides on (target_id, revision).
  const char* plant =
      "INSERT INTO execution_events (target_id, revision, event_type, lifecycle, blocked_by_json, "
      "artifacts_json, actor, recorded_at) VALUES ((SELECT id FROM repo_targets), "
      "(SELECT revision + 1 FROM execution_state), 'planted', 'idle', '[]', '{}', 'test', 't')";
  // Sums up the selection ids ('-' when there is no row), the decision and revision row counts,
  // and the state revision in one result for comparison.
  const std::string dump =
      "SELECT 'selection', ifnull(group_concat(selected_pack_id), '-') FROM repo_pack_selection "
      "UNION ALL SELECT 'decisions', count(*) FROM decision_state UNION ALL "
      "SELECT 'revisions', count(*) FROM state_revisions UNION ALL "
      "SELECT 'state', revision FROM execution_state";
  for (bool set : {true, false}) {
    SCOPED_TRACE(set ? "set" : "clear");
    TempDir dir;
    // Selecting "old" first gives the clear something to remove and gives the set a different id
    // to write.
    ASSERT_TRUE(set_pack(dir, R"("packId":"old")"));
    SqlFile sql(runtime_db_of(dir.path()));
    sql.exec(plant);
    const auto before = sql.rows(dump);
    auto result = set ? set_pack(dir, R"("packId":"new")") : clear_pack(dir, "");
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message(),
              "UNIQUE constraint failed: execution_events.target_id, execution_events.revision");
    // All four summaries are unchanged, so the selection, decision, revision and state writes were
    // undone together with the failed event.
    EXPECT_EQ(sql.rows(dump), before);
  }
}

}  // namespace
}  // namespace quor::db
