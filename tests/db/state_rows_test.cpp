/*
 * Tests the row layer for a target's execution state, events and decisions. That covers loading
 * and upserting the single execution_state row per target, inserting events and decisions, mapping
 * event rows through kEventColumns and event_from_row, and the state digest. SetUp opens the
 * target's database and registers repo target 3, which every row here is written for. Tests write
 * through conn_ and read back either through the same layer or with sql_rows and sql_value on the
 * database file, which show the exact column text. Failure cases break one column at a time and
 * expect the load to fail with a fixed message.
 */
#include "db/state_rows.h"

#include <gtest/gtest.h>

#include <regex>
#include <string>

#include "store/schema.h"
#include "support/sql_query.h"
#include "support/temp_dir.h"

namespace quor::db {
namespace {

using quor::testing::sql_rows;
using quor::testing::sql_value;
using quor::testing::TempDir;

class StateRowsTest : public ::testing::Test {
 protected:
  // conn_ is kept for the whole test, and every state, event and decision row below is written for
  // target 3 inserted here.
  void SetUp() override {
    auto conn = open_connection(dir_.path());
    ASSERT_TRUE(conn) << conn.error().message();
    conn_.emplace(std::move(*conn));
    ASSERT_TRUE(
        conn_->execute("INSERT INTO repo_targets (id, canonical_root, root_label, "
                       "created_at, last_seen_at) VALUES (3, '/r', 'r', 't', 't')",
                       {}));
  }

  // This is the path that the sql_rows and sql_value helpers read, apart from conn_.
  std::filesystem::path db() const { return dir_.path() / ".agent/state/runtime.sqlite3"; }

  // Every field is set and the lists are out of order (b2 before b1, "docs" before "Logs"), so
  // round trips show which orders are kept and which are sorted.
  static StoredExecutionState full_state() {
    StoredExecutionState s;
    s.target_id = 3;
    s.revision = 4;
    s.operation_id = "op-1";
    s.task = "task";
    s.source_command = "quor run";
    s.lifecycle = RuntimeLifecycle::kPacketCreated;
    s.reason = "because";
    s.next_command = "quor next";
    s.blocked_by = {"b2", "b1"};
    s.artifacts = {{"docs", {"a.md"}}, {"Logs", {"l"}}};
    s.updated_at = "2026-03-01T09:05:07Z";
    return s;
  }

  static RuntimeEvent event_at(int64_t revision) {
    RuntimeEvent e;
    e.revision = revision;
    e.event_type = "started";
    e.lifecycle = RuntimeLifecycle::kRunning;
    e.actor = "tester";
    e.recorded_at = "2026-03-01T09:05:07Z";
    return e;
  }

  static RuntimeDecision decision() {
    RuntimeDecision d;
    d.current_step_id = "execute_packet";
    d.current_step_label = "Execute packet";
    d.current_step_status = "running";
    d.next_command = "quor next";
    d.readiness_label = "Running";
    d.readiness_tone = "ready";
    d.readiness_detail = "Execution is running.";
    // The fields in order are action, command, reason and priority, as the stored JSON further
    // down shows.
    d.next_action = RuntimeDecisionAction{"Execute packet", std::nullopt, "why", "normal"};
    d.decision_source = "client";
    d.updated_at = "2026-03-01T09:05:07Z";
    return d;
  }

  void set_state_column(const std::string& assignment) {
    ASSERT_TRUE(conn_->execute("UPDATE execution_state SET " + assignment, {}));
  }

  TempDir dir_;
  std::optional<Connection> conn_;
};

TEST_F(StateRowsTest, MissingStateRowFails) {
  // Nothing has been upserted yet, so the load fails rather than answering an empty state.
  auto s = load_state_row(*conn_, 3);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(), "failed to load execution_state row");
}

TEST_F(StateRowsTest, StateRoundTripAndUpsertReplacesEveryColumn) {
  StoredExecutionState s = full_state();
  ASSERT_TRUE(upsert_state_direct(*conn_, s));
  EXPECT_EQ(load_state_row(*conn_, 3).value(), s);
  // Lifecycle is stored with an underscore, blocked_by keeps the given order, and artifact keys
  // come out sorted by bytes ("Logs" before "docs").
  EXPECT_EQ(
      sql_rows(db(), "SELECT lifecycle, blocked_by_json, artifacts_json FROM execution_state"),
      (std::vector<quor::testing::SqlRow>{
          {"packet_created", R"(["b2","b1"])", R"({"Logs":["l"],"docs":["a.md"]})"}}));

  // A second upsert with every optional unset must clear the old values, not keep them.
  StoredExecutionState bare;
  bare.target_id = 3;
  bare.revision = 5;
  bare.updated_at = "2026-03-02T00:00:00Z";
  {
    auto tx = Transaction::begin_immediate(*conn_);
    ASSERT_TRUE(tx);
    ASSERT_TRUE(upsert_state(*tx, bare));
    ASSERT_TRUE(tx->commit());
  }
  EXPECT_EQ(load_state_row(*conn_, 3).value(), bare);
  // The replace kept a single row per target.
  EXPECT_EQ(sql_value(db(), "SELECT count(*) FROM execution_state"), "1");
}

TEST_F(StateRowsTest, UpsertWithoutUpdateTimeStoresNow) {
  StoredExecutionState s = full_state();
  s.updated_at.reset();
  // With no update time, the current UTC time is stored to the second; the regex checks its form
  // and the last check shows it is not the epoch text.
  ASSERT_TRUE(upsert_state_direct(*conn_, s));
  const auto stored = load_state_row(*conn_, 3).value().updated_at;
  ASSERT_TRUE(stored);
  EXPECT_TRUE(std::regex_match(*stored, std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ)")));
  EXPECT_NE(*stored, "1970-01-01T00:00:00Z");
}

TEST_F(StateRowsTest, LifecycleColumnIsReadLeniently) {
  ASSERT_TRUE(upsert_state_direct(*conn_, full_state()));
  // Hyphen and underscore forms and surrounding whitespace are accepted; case is not, and an
  // unknown name fails the whole load.
  const std::vector<std::pair<std::string, std::optional<RuntimeLifecycle>>> cases{
      {"packet-created", RuntimeLifecycle::kPacketCreated},
      {" \nidle\t", RuntimeLifecycle::kIdle},
      {"completed", RuntimeLifecycle::kCompleted},
      {"done", std::nullopt},
      {"Idle", std::nullopt},
  };
  for (const auto& [text, expected] : cases) {
    ASSERT_TRUE(conn_->execute("UPDATE execution_state SET lifecycle = ?1", {text}));
    auto s = load_state_row(*conn_, 3);
    if (expected) {
      ASSERT_TRUE(s) << text;
      EXPECT_EQ(s->lifecycle, *expected) << text;
    } else {
      ASSERT_FALSE(s) << text;
      EXPECT_EQ(s.error().message(), "failed to load execution_state row") << text;
    }
  }
}

TEST_F(StateRowsTest, UndecodableStateColumnsFailTheLoad) {
  // Each case breaks one column: a list holding null or a number, artifact values that are not
  // lists, an array where an object is due, a revision that is not an integer, and a blob where
  // text is due.
  const std::vector<std::string> cases{
      "blocked_by_json = 'null'",
      "blocked_by_json = '[1]'",
      "artifacts_json = '{\"a\":\"x\"}'",
      "artifacts_json = '[]'",
      "revision = 'four'",
      "task = x'41'",  // a blob is not text
  };
  for (const auto& assignment : cases) {
    // Upserting again first undoes the previous case's damage.
    ASSERT_TRUE(upsert_state_direct(*conn_, full_state()));
    set_state_column(assignment);
    auto s = load_state_row(*conn_, 3);
    ASSERT_FALSE(s) << assignment;
    EXPECT_EQ(s.error().message(), "failed to load execution_state row") << assignment;
    // The error keeps its cause under the fixed message.
    EXPECT_GE(s.error().chain().size(), 2u) << assignment;
  }
}

TEST_F(StateRowsTest, UpsertKeepsListsAsHeldWhileEventsNormalise) {
  StoredExecutionState s = full_state();
  // " x " and "x" only match after trimming, and the artifact lists hold blank values.
  s.blocked_by = {" x ", "x"};
  s.artifacts = {{"k", {" v ", ""}}, {"empty", {" "}}};
  ASSERT_TRUE(upsert_state_direct(*conn_, s));
  RuntimeEvent e = event_at(1);
  e.blocked_by = s.blocked_by;
  e.artifacts = s.artifacts;
  ASSERT_TRUE(insert_event(*conn_, 3, e));
  // The state row stores the lists as given, blanks and near-duplicates included.
  EXPECT_EQ(sql_value(db(), "SELECT blocked_by_json || artifacts_json FROM execution_state"),
            R"([" x ","x"]{"empty":[" "],"k":[" v ",""]})");
  // The event row stores them normalised: " x " trims to a duplicate of "x", blank values go, and
  // "empty", left with no values, is dropped.
  EXPECT_EQ(sql_value(db(), "SELECT blocked_by_json || artifacts_json FROM execution_events"),
            R"(["x"]{"k":["v"]})");
}

TEST_F(StateRowsTest, EventRoundTripThroughTheRowMapping) {
  RuntimeEvent e = event_at(1);
  e.operation_id = "op";
  e.task = "t";
  e.source_command = "s";
  e.reason = "r";
  e.next_command = "n";
  e.blocked_by = {"b"};
  e.artifacts = {{"k", {"v"}}};
  e.lifecycle = RuntimeLifecycle::kPacketCreated;
  // insert_event answers the new event_id, and the next insert gets the next id.
  auto id = insert_event(*conn_, 3, e);
  ASSERT_TRUE(id) << id.error().message();
  auto second = insert_event(*conn_, 3, event_at(2));
  ASSERT_TRUE(second);
  EXPECT_EQ(*second, *id + 1);

  // kEventColumns is the column list that event_from_row reads, in the order it reads them.
  auto stmt = conn_->prepare(std::string("SELECT ") + kEventColumns +
                             " FROM execution_events WHERE event_id = ?1");
  ASSERT_TRUE(stmt);
  ASSERT_TRUE(stmt->bind_all({*id}));
  ASSERT_TRUE(stmt->step().value_or(false));
  auto loaded = event_from_row(*stmt);
  ASSERT_TRUE(loaded) << loaded.error().message();
  // The loaded event carries the id the insert gave, and every other field must equal what was
  // written.
  e.event_id = *id;
  EXPECT_EQ(*loaded, e);
  EXPECT_EQ(sql_value(db(), "SELECT lifecycle FROM execution_events WHERE revision = 1"),
            "packet_created");
}

TEST_F(StateRowsTest, EventRowMappingRefusesBadRows) {
  ASSERT_TRUE(insert_event(*conn_, 3, event_at(1)));
  const std::vector<std::string> cases{"lifecycle = 'done'", "blocked_by_json = 'x'",
                                       "artifacts_json = 'null'"};
  for (const auto& assignment : cases) {
    // Each case first resets all three columns to valid values in the same batch, so exactly one
    // column is broken per step.
    ASSERT_TRUE(conn_->exec_batch(
        ("UPDATE execution_events SET lifecycle = 'running', blocked_by_json = '[]', "
         "artifacts_json = '{}'; UPDATE execution_events SET " +
         assignment)
            .c_str()));
    auto stmt = conn_->prepare(std::string("SELECT ") + kEventColumns + " FROM execution_events");
    ASSERT_TRUE(stmt && stmt->step().value_or(false));
    // An unknown lifecycle, text that is not JSON, and a JSON null where an object is due each
    // make the mapping fail.
    EXPECT_FALSE(event_from_row(*stmt)) << assignment;
  }
}

TEST_F(StateRowsTest, SecondEventAtOneRevisionFails) {
  ASSERT_TRUE(insert_event(*conn_, 3, event_at(1)));
  // Events are unique per target and revision; the message is SQLite's constraint text.
  auto again = insert_event(*conn_, 3, event_at(1));
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message(),
            "UNIQUE constraint failed: execution_events.target_id, execution_events.revision");
}

TEST_F(StateRowsTest, EventIdInsideTransaction) {
  ASSERT_TRUE(insert_event(*conn_, 3, event_at(1)));
  auto tx = Transaction::begin_immediate(*conn_);
  ASSERT_TRUE(tx);
  // insert_event also takes a transaction, and the id it answers is the committed row's.
  auto id = insert_event(*tx, 3, event_at(2));
  ASSERT_TRUE(id);
  ASSERT_TRUE(tx->commit());
  EXPECT_EQ(std::to_string(*id),
            sql_value(db(), "SELECT event_id FROM execution_events WHERE revision = 2"));
}

TEST_F(StateRowsTest, StateMayNotNameAMissingEvent) {
  StoredExecutionState s = full_state();
  // No event 99 exists; foreign keys are on for this connection, so the upsert is refused.
  s.last_event_id = 99;
  auto r = upsert_state_direct(*conn_, s);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "FOREIGN KEY constraint failed");
}

TEST_F(StateRowsTest, DecisionRoundTripAndColumnForms) {
  RuntimeDecision d = decision();
  // The fields in order are kind, reason, fixCommand and retryCommand.
  d.recovery = RuntimeDecisionRecovery{"failed", "r", std::nullopt, "retry"};
  ASSERT_TRUE(insert_decision(*conn_, 3, 4, d));
  EXPECT_EQ(load_decision_row(*conn_, 3, 4).value(), d);
  // Both columns hold JSON objects in a fixed member order, with absent values written as null.
  EXPECT_EQ(sql_rows(db(), "SELECT next_action_json, recovery_json FROM decision_state"),
            (std::vector<quor::testing::SqlRow>{
                {R"({"action":"Execute packet","command":null,"reason":"why","priority":"normal"})",
                 R"({"kind":"failed","reason":"r","fixCommand":null,"retryCommand":"retry"})"}}));

  RuntimeDecision bare = decision();
  bare.next_action.reset();
  bare.next_command.reset();
  ASSERT_TRUE(insert_decision(*conn_, 3, 5, bare));
  // An absent action and recovery are stored as the JSON text null and an absent next_command as
  // SQL NULL, which quote() shows as NULL.
  EXPECT_EQ(sql_value(db(),
                      "SELECT next_action_json || recovery_json || quote(next_command) "
                      "FROM decision_state WHERE revision = 5"),
            "nullnullNULL");
  EXPECT_EQ(load_decision_row(*conn_, 3, 5).value(), bare);
}

TEST_F(StateRowsTest, DecisionIsNeverReplacedAndMissingIsAbsent) {
  ASSERT_TRUE(insert_decision(*conn_, 3, 4, decision()));
  RuntimeDecision other = decision();
  other.decision_source = "second";
  // A decision is written once per target and revision, so a second insert is refused.
  auto again = insert_decision(*conn_, 3, 4, other);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message(),
            "UNIQUE constraint failed: decision_state.target_id, decision_state.revision");
  // The refused insert left the first decision in place.
  EXPECT_EQ(load_decision_row(*conn_, 3, 4).value()->decision_source, "client");
  // A missing decision is a successful nullopt, unlike a missing state row, which is an error.
  EXPECT_EQ(load_decision_row(*conn_, 3, 9).value(), std::nullopt);
}

TEST_F(StateRowsTest, UndecodableDecisionRowsFail) {
  // Each case breaks one column: a missing member, text that is not JSON, SQL NULL where JSON text
  // is due, a null reason in recovery, an array instead of an object, and a blob timestamp.
  const std::vector<std::string> cases{
      R"(next_action_json = '{"action":"a","reason":"r"}')",  // no priority
      "next_action_json = 'nope'",
      "recovery_json = NULL",
      R"(recovery_json = '{"kind":"k","reason":null}')",
      "next_action_json = '[\"a\",null,\"r\"]'",  // short array form
      "updated_at = x'41'",
  };
  for (const auto& assignment : cases) {
    // Deleting first lets the insert succeed again despite the per-revision uniqueness.
    ASSERT_TRUE(conn_->execute("DELETE FROM decision_state", {}));
    ASSERT_TRUE(insert_decision(*conn_, 3, 4, decision()));
    ASSERT_TRUE(conn_->exec_batch(("UPDATE decision_state SET " + assignment).c_str()))
        << assignment;
    auto d = load_decision_row(*conn_, 3, 4);
    ASSERT_FALSE(d) << assignment;
    EXPECT_EQ(d.error().message(), "failed to load decision_state row") << assignment;
  }
}

TEST_F(StateRowsTest, DecisionColumnsAcceptExtraMembersAndWhiteSpace) {
  ASSERT_TRUE(insert_decision(*conn_, 3, 4, decision()));
  ASSERT_TRUE(conn_->execute(
      "UPDATE decision_state SET next_action_json = ?1, recovery_json = ?2",
      {R"({"priority":"p","x":{"y":[]},"reason":"r","command":"c","action":"a"})", " null\n"}));
  auto d = load_decision_row(*conn_, 3, 4);
  ASSERT_TRUE(d) << d.error().report();
  EXPECT_EQ((*d)->next_action, (RuntimeDecisionAction{"a", "c", "r", "p"}));
  EXPECT_EQ((*d)->recovery, std::nullopt);
}

// The digest text lists fixed snake_case members in a fixed order, writes absent values as null
// and empty lists as [] and {}, uses idle for a default lifecycle, and leaves out target_id.
TEST_F(StateRowsTest, SeedDigestBeforeEpochIsTheDocumentedText) {
  StoredExecutionState s;
  s.target_id = 3;
  s.updated_at = "1970-01-01T00:00:00Z";
  EXPECT_EQ(state_digest_text(s).value(),
            R"({"revision":0,"operation_id":null,"task":null,"source_command":null,)"
            R"("lifecycle":"idle","reason":null,"next_command":null,"blocked_by":[],)"
            R"("artifacts":{},"last_updated_at":"1970-01-01T00:00:00Z"})");
  EXPECT_EQ(state_digest(s).value(),
            "3ebeb9fe10b1bf44e44e2ec1c339bdcdf8b2e568069b6b7499ffa6cfbcb7117e");
}

TEST_F(StateRowsTest, DigestTextOfAFullState) {
  StoredExecutionState s = full_state();
  // Quotes and the newline are escaped as in JSON.
  s.task = "say \"hi\"\n";
  s.updated_at.reset();
  // An unset update time stays null in the digest text, unlike upsert_state_direct, which stores
  // the current time.
  EXPECT_EQ(state_digest_text(s).value(),
            R"({"revision":4,"operation_id":"op-1","task":"say \"hi\"\n",)"
            R"("source_command":"quor run","lifecycle":"packet_created","reason":"because",)"
            R"("next_command":"quor next","blocked_by":["b2","b1"],)"
            R"("artifacts":{"Logs":["l"],"docs":["a.md"]},"last_updated_at":null})");
}

TEST_F(StateRowsTest, DigestIgnoresIdsButNotListOrder) {
  const StoredExecutionState base = full_state();
  StoredExecutionState ids = base;
  ids.target_id = 8;
  // Ids are not part of the digest text, so changing them keeps the digest, while reordering a
  // list changes it.
  ids.last_event_id = 12;
  StoredExecutionState reordered = base;
  reordered.blocked_by = {"b1", "b2"};
  EXPECT_EQ(state_digest(ids).value(), state_digest(base).value());
  EXPECT_NE(state_digest(reordered).value(), state_digest(base).value());
  EXPECT_EQ(state_digest(base).value().size(), 64u);
}

}  // namespace
}  // namespace quor::db
