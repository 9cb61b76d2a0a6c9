/*
 * Tests the write side of the runtime store: transition_execution_state driven by JSON request
 * bodies, the pure step next_execution_state with state_event, open_target, a pack selection, and
 * new_uuid_v4. Each case gets a fresh TempDir as target root, runs one or two transitions, and
 * compares the answered RuntimeSnapshot with rows read from the database file through SqlFile. The
 * operation-id and carry tables run both through the store and through the pure step, so the two
 * must agree. Further tables cover state_revisions rows, the digest, output invalidation and
 * materialisation, supplied and derived decisions, rollback when the next revision is already
 * taken, and roots the request itself creates.
 */
#include "db/transitions.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "db/packs.h"
#include "db/snapshot.h"
#include "db/uuid.h"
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

// Lowercase groups, version digit 4, and a variant digit of 8, 9, a or b.
const std::regex kUuidV4("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");

// A transition of `dir`'s target; `fields` is the body without "targetRoot".
Result<RuntimeSnapshot> transition(const TempDir& dir, const std::string& fields) {
  // quoted_json turns the root into a JSON string, so roots holding quotes or backslashes still
  // read.
  const std::string body = "{\"targetRoot\":" + quoted_json(dir.str()) + "," + fields + "}";
  auto request = json::read_body<TransitionExecutionStateRequest>(body);
  if (!request) {
    ADD_FAILURE() << body << ": " << request.error().to_string();
    // The failure is recorded here and an error is returned, so the caller's checks on the result
    // fail rather than run on nothing.
    return fail("request did not read");
  }
  return transition_execution_state(*request);
}

RuntimeSnapshot transition_ok(const TempDir& dir, const std::string& fields) {
  auto result = transition(dir, fields);
  if (!result) {
    ADD_FAILURE() << fields << ": " << result.error().message();
    // Returning a default snapshot after the recorded failure lets the caller's expectations fail
    // instead of dereferencing an error.
    return {};
  }
  return *result;
}

// Serialising to JSON text compares every member of two snapshots at once.
std::string answer_text(const RuntimeSnapshot& s) { return json::write(json::to_value(s)); }

// Only the root is set; label, project type and profile stay unset.
OpenTargetRequest open_request(std::string root) {
  OpenTargetRequest r;
  r.target_root = std::move(root);
  return r;
}

TEST(UuidTest, RandomVersion4InLowercaseGroups) {
  const std::string a = new_uuid_v4();
  const std::string b = new_uuid_v4();
  EXPECT_TRUE(std::regex_match(a, kUuidV4)) << a;
  EXPECT_TRUE(std::regex_match(b, kUuidV4)) << b;
  // Two draws must differ.
  EXPECT_NE(a, b);
}

TEST(TransitionTest, FirstTransitionOfNewTargetIsRevisionOne) {
  TempDir dir;
  // An empty event type is accepted and stored as empty.
  const RuntimeSnapshot s = transition_ok(dir, R"("eventType":"","lifecycle":"running")");
  EXPECT_EQ(s.revision, 1);
  EXPECT_EQ(s.target_root, dir.str());
  ASSERT_TRUE(s.last_event);
  EXPECT_EQ(s.last_event->revision, 1);
  EXPECT_EQ(s.last_event->event_type, "");
  // With no actor given, the event is attributed to "quor-runtime".
  EXPECT_EQ(s.last_event->actor, "quor-runtime");
  SqlFile sql(runtime_db_of(dir.path()));
  // The state row points at the event this transition wrote.
  EXPECT_EQ(sql.value("SELECT last_event_id FROM execution_state"),
            std::to_string(*s.last_event->event_id));

  const RuntimeSnapshot next =
      transition_ok(dir, R"("eventType":"again","lifecycle":"running","actor":"me")");
  EXPECT_EQ(next.revision, 2);
  ASSERT_TRUE(next.last_event);
  // A given actor replaces the default.
  EXPECT_EQ(next.last_event->actor, "me");
}

TEST(TransitionTest, BlankRootIsRefused) {
  TempDir dir;
  // A root of only blanks is refused like an empty one, by transitions and opens alike.
  auto request = json::read_body<TransitionExecutionStateRequest>(
      R"({"targetRoot":" \t ","eventType":"e","lifecycle":"idle"})");
  ASSERT_TRUE(request);
  auto result = transition_execution_state(*request);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(), "target_root is required");

  auto open = open_target(open_request("  "));
  ASSERT_FALSE(open);
  EXPECT_EQ(open.error().message(), "target_root is required");
}

// The expected operation id after the step: none, the given text, the previous id, or a fresh
// UUID.
enum class Expect { kNone, kGiven, kPrevious, kNew };

// previous_has_id runs a first transition with operationId "op-prev"; given is read only for
// kGiven.
struct OperationCase {
  const char* name;
  bool previous_has_id;
  const char* fields;
  Expect expect;
  const char* given = "";
};

// Idle always ends the operation, even when an id or reuse is given. Otherwise a given operationId
// is used exactly as sent, blanks or empty text included, whatever reuseOperation says. Failing
// both, reuse (true by default) keeps the previous id, and a new UUID starts when there is none or
// when reuse is false.
const OperationCase kOperationCases[] = {
    {"idle ignores a given id", true, R"("lifecycle":"idle","operationId":"op-given")",
     Expect::kNone},
    {"idle with reuse still ends the operation", true,
     R"("lifecycle":"idle","reuseOperation":true)", Expect::kNone},
    {"given id wins over reuse", true, R"("lifecycle":"running","operationId":"op-given")",
     Expect::kGiven, "op-given"},
    {"given id without reuse", false,
     R"("lifecycle":"queued","operationId":" op ","reuseOperation":false)", Expect::kGiven, " op "},
    {"given empty id stays empty", true, R"("lifecycle":"running","operationId":"")",
     Expect::kGiven, ""},
    {"no reuse starts a new operation", true, R"("lifecycle":"running","reuseOperation":false)",
     Expect::kNew},
    {"default reuse keeps the operation", true, R"("lifecycle":"blocked")", Expect::kPrevious},
    {"reuse keeps the operation", true, R"("lifecycle":"running","reuseOperation":true)",
     Expect::kPrevious},
    {"reuse without a previous id starts one", false,
     R"("lifecycle":"running","reuseOperation":true)", Expect::kNew},
    {"default reuse without a previous id starts one", false, R"("lifecycle":"completed")",
     Expect::kNew},
};

TEST(TransitionTest, OperationIdTable) {
  for (const auto& c : kOperationCases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    if (c.previous_has_id) {
      transition_ok(dir, R"("eventType":"start","lifecycle":"running","operationId":"op-prev")");
    }
    const RuntimeSnapshot s = transition_ok(dir, std::string(R"("eventType":"step",)") + c.fields);
    ASSERT_TRUE(s.last_event);
    // The event and the state carry the same operation id, and the stored row matches the answer.
    EXPECT_EQ(s.last_event->operation_id, s.operation_id);
    SqlFile sql(runtime_db_of(dir.path()));
    EXPECT_EQ(sql.value("SELECT operation_id FROM execution_state"), s.operation_id);
    switch (c.expect) {
      case Expect::kNone:
        EXPECT_EQ(s.operation_id, std::nullopt);
        break;
      case Expect::kGiven:
        EXPECT_EQ(s.operation_id, Opt(c.given));
        break;
      case Expect::kPrevious:
        EXPECT_EQ(s.operation_id, Opt("op-prev"));
        break;
      case Expect::kNew:
        ASSERT_TRUE(s.operation_id);
        EXPECT_TRUE(std::regex_match(*s.operation_id, kUuidV4)) << *s.operation_id;
        break;
    }
  }
}

// The expected state after the second transition; reason, next command and blockers default to
// none because the first transition's values are never carried.
struct CarryCase {
  const char* name;
  const char* fields;
  Artifacts artifacts;
  Opt task;
  Opt source_command;
  Opt reason = std::nullopt;
  Opt next_command = std::nullopt;
  std::vector<std::string> blocked_by = {};
};

// Every case starts from: running, operation "op-1", task "t1", source "quor run",
// reason "r0", next "n0", blockers [x], artifacts {docs:[a], logs:[l]}.
const CarryCase kCarryCases[] = {
    {"default reuse merges artifacts",
     R"("lifecycle":"running","artifacts":{"docs":[" b ","b"],"logs":[]})",
     {{"docs", {"b"}}, {"logs", {"l"}}},
     "t1",
     "quor run"},
    {"same given id merges",
     R"("lifecycle":"running","operationId":"op-1","artifacts":{"new":["n"]})",
     {{"docs", {"a"}}, {"logs", {"l"}}, {"new", {"n"}}},
     "t1",
     "quor run"},
    {"merge without incoming artifacts keeps them",
     R"("lifecycle":"completed")",
     {{"docs", {"a"}}, {"logs", {"l"}}},
     "t1",
     "quor run"},
    {"other id replaces artifacts but carries task",
     R"("lifecycle":"running","operationId":"op-2","artifacts":{"docs":[" b "],"logs":[]})",
     {{"docs", {"b"}}},
     "t1",
     "quor run"},
    {"no reuse replaces everything",
     R"("lifecycle":"running","reuseOperation":false)",
     {},
     std::nullopt,
     std::nullopt},
    {"idle with reuse carries task and source, never merges",
     R"("lifecycle":"idle","reuseOperation":true,"artifacts":{"k":["v"]})",
     {{"k", {"v"}}},
     "t1",
     "quor run"},
    {"idle by default carries nothing", R"("lifecycle":"idle")", {}, std::nullopt, std::nullopt},
    {"clearTask wins over a given task",
     R"("lifecycle":"running","clearTask":true,"task":"t2")",
     {{"docs", {"a"}}, {"logs", {"l"}}},
     std::nullopt,
     "quor run"},
    {"clearTask false changes nothing",
     R"("lifecycle":"running","clearTask":false)",
     {{"docs", {"a"}}, {"logs", {"l"}}},
     "t1",
     "quor run"},
    {"given texts are kept unchanged",
     R"("lifecycle":"running","reuseOperation":false,"task":"t2","sourceCommand":"",)"
     R"("reason":" why ","nextCommand":"","blockedBy":["b"," b ","B",""])",
     {},
     "t2",
     "",
     " why ",
     "",
     {"b", "B"}},
};

// Reason, next command and blockers come only from the request. Task and source command carry over
// unless reuseOperation is false or an idle step leaves reuse unset. Artifacts merge only while
// the same operation continues outside idle; otherwise the incoming map, normalised, replaces
// them. clearTask true empties the task even when one is given.
TEST(TransitionTest, CarryAndMergeTable) {
  for (const auto& c : kCarryCases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const RuntimeSnapshot p = transition_ok(
        dir, R"("eventType":"start","lifecycle":"running","operationId":"op-1","task":"t1",)"
             R"("sourceCommand":"quor run","reason":"r0","nextCommand":"n0",)"
             R"("blockedBy":[" x ","x",""],"artifacts":{"docs":["a"],"logs":["l"]})");
    // The first transition already normalises blockers: " x ", "x" and "" leave only "x".
    EXPECT_EQ(p.blocked_by, std::vector<std::string>{"x"});
    const RuntimeSnapshot s = transition_ok(dir, std::string(R"("eventType":"step",)") + c.fields);
    EXPECT_EQ(s.artifacts, c.artifacts);
    EXPECT_EQ(s.task, c.task);
    EXPECT_EQ(s.source_command, c.source_command);
    EXPECT_EQ(s.reason, c.reason);
    EXPECT_EQ(s.next_command, c.next_command);
    EXPECT_EQ(s.blocked_by, c.blocked_by);
    ASSERT_TRUE(s.last_event);
    const RuntimeEvent& e = *s.last_event;
    // The event written for the step mirrors the state it produced.
    EXPECT_EQ(e.artifacts, c.artifacts);
    EXPECT_EQ(e.task, c.task);
    EXPECT_EQ(e.source_command, c.source_command);
    EXPECT_EQ(e.reason, c.reason);
    EXPECT_EQ(e.next_command, c.next_command);
    EXPECT_EQ(e.blocked_by, c.blocked_by);
    EXPECT_EQ(e.lifecycle, s.lifecycle);
    EXPECT_EQ(e.event_type, "step");
  }
}

// The same tables against the pure step alone: no store, the previous state given.
TransitionExecutionStateRequest step_request(const std::string& fields) {
  // The root "/r" is only request text here, since the pure step works without a store.
  const std::string body = R"({"targetRoot":"/r","eventType":"step",)" + fields + "}";
  auto request = json::read_body<TransitionExecutionStateRequest>(body);
  EXPECT_TRUE(request) << body;
  // Returning an empty request after the recorded failure keeps the loop going.
  return request ? *request : TransitionExecutionStateRequest{};
}

TEST(NextStateTest, CarryAndMergeTable) {
  // The previous state equals what the store case's first transition leaves, plus ids, to show
  // that target_id is kept and last_event_id is not.
  StoredExecutionState previous;
  previous.target_id = 3;
  previous.revision = 1;
  previous.operation_id = "op-1";
  previous.task = "t1";
  previous.source_command = "quor run";
  previous.lifecycle = RuntimeLifecycle::kRunning;
  previous.reason = "r0";
  previous.next_command = "n0";
  previous.blocked_by = {"x"};
  previous.artifacts = {{"docs", {"a"}}, {"logs", {"l"}}};
  previous.last_event_id = 9;
  for (const auto& c : kCarryCases) {
    SCOPED_TRACE(c.name);
    // The time passed in becomes updated_at, and the revision goes from 1 to 2.
    auto next = next_execution_state(previous, step_request(c.fields), "2026-01-02T03:04:05Z");
    ASSERT_TRUE(next) << next.error().message();
    EXPECT_EQ(next->target_id, 3);
    EXPECT_EQ(next->revision, 2);
    EXPECT_EQ(next->artifacts, c.artifacts);
    EXPECT_EQ(next->task, c.task);
    EXPECT_EQ(next->source_command, c.source_command);
    EXPECT_EQ(next->reason, c.reason);
    EXPECT_EQ(next->next_command, c.next_command);
    EXPECT_EQ(next->blocked_by, c.blocked_by);
    // last_event_id does not carry over from the previous state's 9.
    EXPECT_EQ(next->last_event_id, std::nullopt);
    EXPECT_EQ(next->updated_at, Opt("2026-01-02T03:04:05Z"));
    // state_event builds the step's event from the next state with the given type, actor and time.
    const RuntimeEvent e = state_event(*next, "step", "me", "2026-01-02T03:04:05Z");
    EXPECT_EQ(e.revision, 2);
    EXPECT_EQ(e.operation_id, next->operation_id);
    EXPECT_EQ(e.artifacts, c.artifacts);
    EXPECT_EQ(e.blocked_by, c.blocked_by);
    EXPECT_EQ(e.actor, "me");
    EXPECT_EQ(e.recorded_at, "2026-01-02T03:04:05Z");
  }
}

TEST(NextStateTest, OperationIdTable) {
  for (const auto& c : kOperationCases) {
    SCOPED_TRACE(c.name);
    StoredExecutionState previous;
    // Only the lifecycle and, per case, the previous id are set; everything else keeps its
    // default.
    previous.lifecycle = RuntimeLifecycle::kRunning;
    if (c.previous_has_id) previous.operation_id = "op-prev";
    auto next = next_execution_state(previous, step_request(c.fields), "t");
    ASSERT_TRUE(next) << next.error().message();
    switch (c.expect) {
      case Expect::kNone:
        EXPECT_EQ(next->operation_id, std::nullopt);
        break;
      case Expect::kGiven:
        EXPECT_EQ(next->operation_id, Opt(c.given));
        break;
      case Expect::kPrevious:
        EXPECT_EQ(next->operation_id, Opt("op-prev"));
        break;
      case Expect::kNew:
        ASSERT_TRUE(next->operation_id);
        EXPECT_TRUE(std::regex_match(*next->operation_id, kUuidV4)) << *next->operation_id;
        break;
    }
  }
}

TEST(NextStateTest, NoRevisionPastTheLargest) {
  StoredExecutionState previous;
  // One below the largest 64-bit value, so exactly one more step fits.
  previous.revision = INT64_MAX - 1;
  auto next = next_execution_state(previous, step_request(R"("lifecycle":"idle")"), "t");
  ASSERT_TRUE(next);
  EXPECT_EQ(next->revision, INT64_MAX);
  // Advancing from INT64_MAX fails instead of wrapping, with a message naming the revision.
  auto past = next_execution_state(*next, step_request(R"("lifecycle":"idle")"), "t");
  ASSERT_FALSE(past);
  EXPECT_EQ(past.error().message(),
            "execution-state revision 9223372036854775807 cannot advance: no 64-bit revision "
            "follows it");
}

// The expected state_revisions columns for revision 2; nullopt stands for SQL NULL.
struct RevisionCase {
  const char* name;
  const char* fields;
  Opt change_kind;
  Opt trigger;
  Opt dirty;
};

TEST(TransitionTest, StateRevisionRowTable) {
  // change_kind is the event type. trigger_command takes triggerCommand, else the request's own
  // sourceCommand, but never a source command carried from the previous state. compatibility_dirty
  // is 1 unless the step invalidates nothing.
  const RevisionCase cases[] = {
      {"trigger command given",
       R"("eventType":"go","triggerCommand":"quor go","sourceCommand":"s2")", "go", "quor go", "1"},
      {"own source command is the fallback", R"("eventType":"go","sourceCommand":"s2")", "go", "s2",
       "1"},
      {"carried source command is no trigger", R"("eventType":"go")", "go", std::nullopt, "1"},
      {"empty texts stay empty", R"("eventType":"","triggerCommand":"")", "", "", "1"},
      {"nothing invalidated is not dirty", R"("eventType":"go","invalidateOutputs":[])", "go",
       std::nullopt, "0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    // The first transition sets the source "quor run", which later steps carry into the state
    // without it becoming a trigger.
    transition_ok(dir, R"("eventType":"start","lifecycle":"running","sourceCommand":"quor run")");
    const RuntimeSnapshot s =
        transition_ok(dir, std::string(R"("lifecycle":"running",)") + c.fields);
    SqlFile sql(runtime_db_of(dir.path()));
    const auto rows = sql.rows(
        "SELECT change_kind, trigger_command, compatibility_dirty, recorded_at, state_digest "
        "FROM state_revisions WHERE revision = 2");
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0][0], c.change_kind);
    EXPECT_EQ(rows[0][1], c.trigger);
    EXPECT_EQ(rows[0][2], c.dirty);
    // The revision row is stamped with the state's update time and holds the digest of the
    // expected digest text.
    EXPECT_EQ(rows[0][3], s.last_updated_at);
    EXPECT_EQ(rows[0][4], quor::testing::sha256_of(quor::testing::expected_digest_text(s)));
  }
}

TEST(TransitionTest, DigestHashesTheFixedText) {
  TempDir dir;
  const RuntimeSnapshot s = transition_ok(
      dir, R"("eventType":"e","lifecycle":"packet_created","operationId":"op-9","task":"t",)"
           R"("sourceCommand":"s","reason":"r","nextCommand":"n","blockedBy":["b2","b1"],)"
           R"("artifacts":{"a":["2","3"],"Z":["1"]})");
  ASSERT_TRUE(s.last_updated_at);
  // Blockers keep the given order while artifact keys sort by bytes, "Z" before "a"; the update
  // time is the transition's own.
  const std::string text =
      R"({"revision":1,"operation_id":"op-9","task":"t","source_command":"s",)"
      R"("lifecycle":"packet_created","reason":"r","next_command":"n","blocked_by":["b2","b1"],)"
      R"("artifacts":{"Z":["1"],"a":["2","3"]},"last_updated_at":")" +
      *s.last_updated_at + "\"}";
  EXPECT_EQ(quor::testing::expected_digest_text(s), text);
  SqlFile sql(runtime_db_of(dir.path()));
  // The stored digest equals sha256_of exactly that text.
  EXPECT_EQ(sql.value("SELECT state_digest FROM state_revisions WHERE revision = 1"),
            quor::testing::sha256_of(text));
}

TEST(TransitionTest, OneTimeStampsEveryRow) {
  TempDir dir;
  // One timestamp is taken per transition and written to every row it touches.
  const RuntimeSnapshot s = transition_ok(dir, R"("eventType":"e","lifecycle":"running")");
  ASSERT_TRUE(s.last_updated_at);
  const Opt now = s.last_updated_at;
  SqlFile sql(runtime_db_of(dir.path()));
  EXPECT_EQ(sql.value("SELECT recorded_at FROM execution_events WHERE revision = 1"), now);
  EXPECT_EQ(sql.value("SELECT updated_at FROM decision_state WHERE revision = 1"), now);
  EXPECT_EQ(sql.value("SELECT recorded_at FROM state_revisions WHERE revision = 1"), now);
  const auto stale =
      sql.rows("SELECT invalidated_at FROM derived_outputs WHERE freshness = 'stale'");
  // By default all seven outputs are invalidated and execution-state and execution-events are
  // materialised fresh, leaving five stale.
  EXPECT_EQ(stale.size(), 5u);
  for (const auto& row : stale) EXPECT_EQ(row[0], now);
}

// One expected derived_outputs row, in the answer's order.
struct OutputRow {
  const char* name;
  const char* freshness;
  std::optional<int64_t> source_revision;
  bool touched;  // written by the transition; untouched rows equal their old selves
};

// file_revision is 1 when the step materialises execution-state, and otherwise the 0 that
// open_target wrote.
struct OutputCase {
  const char* name;
  const char* fields;
  std::vector<OutputRow> rows;
  const char* dirty;
  int file_revision;  // "revision" in execution-state.json afterwards
};

TEST(TransitionTest, InvalidateAndMaterializeTable) {
  // Without lists, every output is invalidated and the two defaults are materialised, while empty
  // lists touch no row and leave dirty at 0. Invalidation names may repeat, giving one row each,
  // and may lie outside the known set, which adds a stale row; an invalidated fresh row keeps its
  // source revision. Materialisation names are matched exactly, so "Workflow" gets an error row
  // while "workflow" stays untouched.
  const OutputCase cases[] = {
      {"defaults invalidate all and write two",
       "",
       {{"decision-logic", "stale", std::nullopt, true},
        {"execution-events", "fresh", 1, true},
        {"execution-plan", "stale", std::nullopt, true},
        {"execution-state", "fresh", 1, true},
        {"repo-control-snapshot", "stale", std::nullopt, true},
        {"runtime-lifecycle", "stale", std::nullopt, true},
        {"workflow", "stale", std::nullopt, true}},
       "1",
       1},
      {"empty lists touch nothing",
       R"(,"invalidateOutputs":[],"materializeOutputs":[])",
       {{"decision-logic", "stale", std::nullopt, false},
        {"execution-events", "fresh", 0, false},
        {"execution-plan", "stale", std::nullopt, false},
        {"execution-state", "fresh", 0, false},
        {"repo-control-snapshot", "stale", std::nullopt, false},
        {"runtime-lifecycle", "stale", std::nullopt, false},
        {"workflow", "stale", std::nullopt, false}},
       "0",
       0},
      {"named invalidation, repeats and foreign names",
       R"(,"invalidateOutputs":["workflow","custom/x","workflow","execution-state"],)"
       R"("materializeOutputs":[])",
       {{"custom/x", "stale", std::nullopt, true},
        {"decision-logic", "stale", std::nullopt, false},
        {"execution-events", "fresh", 0, false},
        {"execution-plan", "stale", std::nullopt, false},
        {"execution-state", "stale", 0, true},
        {"repo-control-snapshot", "stale", std::nullopt, false},
        {"runtime-lifecycle", "stale", std::nullopt, false},
        {"workflow", "stale", std::nullopt, true}},
       "1",
       0},
      {"materialize passes every name on",
       R"(,"invalidateOutputs":[],"materializeOutputs":["Workflow","execution-state"])",
       {{"Workflow", "error", std::nullopt, true},
        {"decision-logic", "stale", std::nullopt, false},
        {"execution-events", "fresh", 0, false},
        {"execution-plan", "stale", std::nullopt, false},
        {"execution-state", "fresh", 1, true},
        {"repo-control-snapshot", "stale", std::nullopt, false},
        {"runtime-lifecycle", "stale", std::nullopt, false},
        {"workflow", "stale", std::nullopt, false}},
       "0",
       1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    // open_target first writes the revision-0 rows, which are kept in before for comparing
    // untouched rows.
    auto opened = open_target(open_request(dir.str()));
    ASSERT_TRUE(opened) << opened.error().message();
    std::map<std::string, DerivedOutputStatus> before;
    for (const auto& row : opened->derived_freshness) before[row.output_name] = row;

    const RuntimeSnapshot s =
        transition_ok(dir, std::string(R"("eventType":"e","lifecycle":"running")") + c.fields);
    // Rows come back in byte order of name, so "Workflow" comes first and "custom/x" sorts before
    // "decision-logic".
    ASSERT_EQ(s.derived_freshness.size(), c.rows.size());
    for (size_t i = 0; i < c.rows.size(); ++i) {
      const OutputRow& want = c.rows[i];
      const DerivedOutputStatus& got = s.derived_freshness[i];
      SCOPED_TRACE(want.name);
      EXPECT_EQ(got.output_name, want.name);
      EXPECT_EQ(got.freshness, want.freshness);
      EXPECT_EQ(got.source_revision, want.source_revision);
      EXPECT_EQ(got.path, (dir.path() / ".agent" / "state").string() + "/" + want.name +
                              (got.output_name == "execution-events" ? ".ndjson" : ".json"));
      if (!want.touched) {
        EXPECT_EQ(got, before[want.name]);
      } else if (got.freshness == std::string("stale")) {
        EXPECT_EQ(got.invalidated_at, s.last_updated_at);
      } else if (got.freshness == std::string("error")) {
        // An output with no materialiser is marked error with a message naming it.
        EXPECT_EQ(got.last_error,
                  Opt(std::string("materialization is not implemented for ") + want.name));
      } else {
        EXPECT_EQ(got.invalidated_at, std::nullopt);
        EXPECT_TRUE(got.generated_at);
      }
    }
    SqlFile sql(runtime_db_of(dir.path()));
    EXPECT_EQ(sql.value("SELECT compatibility_dirty FROM state_revisions WHERE revision = 1"),
              Opt(c.dirty));
    const std::string state_file =
        quor::testing::read_file(dir.path() / ".agent" / "state" / "execution-state.json");
    // The state file is pretty-printed, so the revision is matched together with its space and
    // comma.
    EXPECT_NE(state_file.find("\"revision\": " + std::to_string(c.file_revision) + ","),
              std::string::npos)
        << state_file;
    // Invalidation touches rows only, never the file system.
    EXPECT_FALSE(std::filesystem::exists(dir.path() / ".agent" / "state" / "custom"));
  }
}

struct DecisionCase {
  const char* name;
  const char* decision;  // the "decision" member, or nullptr
  Opt updated_at;        // expected; nullopt: the transition's time
};

TEST(TransitionTest, SuppliedDecisionTable) {
  // A full supplied decision with nextCommand and recovery null and a nextAction without a
  // command.
  const std::string fields =
      R"("currentStepId":"custom","currentStepLabel":"Custom","currentStepStatus":"odd",)"
      R"("nextCommand":null,"readinessLabel":"L","readinessTone":"T","readinessDetail":"D",)"
      R"("nextAction":{"priority":"p","reason":"r","action":"a"},"recovery":null,)"
      R"("decisionSource":"caller")";
  // A blank or missing updatedAt takes the transition time; any other text is kept as sent, blanks
  // included.
  const DecisionCase cases[] = {
      {"blank updatedAt gets the transition time", R"(,"updatedAt":"   ")", std::nullopt},
      {"missing updatedAt gets the transition time", "", std::nullopt},
      {"other updatedAt is kept with its blanks", R"(,"updatedAt":" 2020-01-01T00:00:00Z ")",
       " 2020-01-01T00:00:00Z "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const RuntimeSnapshot s = transition_ok(
        dir, R"("eventType":"e","lifecycle":"blocked","decision":{)" + fields + c.decision + "}");
    RuntimeDecision want;
    want.current_step_id = "custom";
    want.current_step_label = "Custom";
    want.current_step_status = "odd";
    want.readiness_label = "L";
    want.readiness_tone = "T";
    want.readiness_detail = "D";
    want.next_action = RuntimeDecisionAction{"a", std::nullopt, "r", "p"};
    want.decision_source = "caller";
    // value_or("?") only comes into play if the transition failed.
    want.updated_at = c.updated_at ? *c.updated_at : s.last_updated_at.value_or("?");
    EXPECT_EQ(s.decision, want);
    SqlFile sql(runtime_db_of(dir.path()));
    const auto rows = sql.rows(
        "SELECT current_step_status, next_action_json, recovery_json, decision_source, updated_at "
        "FROM decision_state WHERE revision = 1");
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0][0], Opt("odd"));
    // The stored action gains command null and keeps a fixed member order, whatever order the
    // request used.
    EXPECT_EQ(rows[0][1], Opt(R"({"action":"a","command":null,"reason":"r","priority":"p"})"));
    // An absent recovery is stored as the JSON text null, not SQL NULL.
    EXPECT_EQ(rows[0][2], Opt("null"));
    EXPECT_EQ(rows[0][3], Opt("caller"));
    EXPECT_EQ(rows[0][4], Opt(want.updated_at));
  }
}

TEST(TransitionTest, DerivedDecisionWithoutOne) {
  TempDir dir;
  // With no decision supplied, one is derived from the state; here the source command "validate
  // it" yields the step "validate".
  const RuntimeSnapshot s =
      transition_ok(dir, R"("eventType":"e","lifecycle":"running","sourceCommand":"validate it")");
  EXPECT_EQ(s.decision.decision_source, "runtime-default");
  EXPECT_EQ(s.decision.current_step_id, "validate");
  EXPECT_EQ(Opt(s.decision.updated_at), s.last_updated_at);
  SqlFile sql(runtime_db_of(dir.path()));
  EXPECT_EQ(sql.value("SELECT decision_source FROM decision_state WHERE revision = 1"),
            Opt("runtime-default"));
}

struct PlantCase {
  const char* name;
  const char* plant;  // a row at revision 1, planted before the transition
  const char* message;
};

// A row already at the next revision stands for a writer that committed first:
// the transition must fail on it and leave nothing of its own behind.
TEST(TransitionTest, ClashAtNextRevisionRollsBackEverything) {
  // Each plant takes revision 1 for the only target, as another writer's commit would.
  const PlantCase cases[] = {
      {"event of another writer",
       "INSERT INTO execution_events (target_id, revision, event_type, lifecycle, blocked_by_json, "
       "artifacts_json, actor, recorded_at) VALUES ((SELECT id FROM repo_targets), 1, 'planted', "
       "'idle', '[]', '{}', 'test', 't')",
       "UNIQUE constraint failed: execution_events.target_id, execution_events.revision"},
      {"decision of another writer",
       "INSERT INTO decision_state VALUES ((SELECT id FROM repo_targets), 1, 's', 'l', 'st', NULL, "
       "'rl', 'rt', 'rd', 'null', 'null', 'planted', 't')",
       "UNIQUE constraint failed: decision_state.target_id, decision_state.revision"},
      {"revision row of another writer",
       "INSERT INTO state_revisions VALUES ((SELECT id FROM repo_targets), 1, 'planted', NULL, "
       "'d', 0, 't')",
       "UNIQUE constraint failed: state_revisions.target_id, state_revisions.revision"},
  };
  const std::string dump =
      "SELECT 'events', count(*) FROM execution_events UNION ALL "
      "SELECT 'decisions', count(*) FROM decision_state UNION ALL "
      "SELECT 'revisions', count(*) FROM state_revisions UNION ALL "
      "SELECT 'state', revision || ':' || ifnull(last_event_id, '-') FROM execution_state";
  const std::string outputs = "SELECT * FROM derived_outputs ORDER BY output_name";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    // The snapshot creates the database and the target at revision 0, so the plants have a target
    // row to name.
    ASSERT_TRUE(get_runtime_snapshot(dir.str()));
    SqlFile sql(runtime_db_of(dir.path()));
    sql.exec(c.plant);
    // Counts, the state's revision and last event, and all output rows are recorded before the
    // attempt.
    const auto counts = sql.rows(dump);
    const auto rows = sql.rows(outputs);

    auto result = transition(dir, R"("eventType":"e","lifecycle":"running")");
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message(), c.message);
    // Nothing of the failed transition remains: no new rows, the state still at revision 0 with no
    // last event, and the output rows unchanged.
    EXPECT_EQ(sql.rows(dump), counts);
    EXPECT_EQ(sql.rows(outputs), rows);
    // Nor is the state file written for the failed step.
    EXPECT_FALSE(std::filesystem::exists(dir.path() / ".agent" / "state" / "execution-state.json"));
  }
}

TEST(OpenTargetTest, RegistersFactsAndWritesTheDefaultOutputs) {
  TempDir dir;
  std::filesystem::create_directory(dir / "repo");
  // The blanks and "repo/../repo" are resolved to the canonical dir/repo.
  OpenTargetRequest request = open_request("  " + dir.str() + "/repo/../repo ");
  request.root_label = "Label";
  request.project_type = "rust";
  request.profile_name = "dev";
  auto s = open_target(request);
  ASSERT_TRUE(s) << s.error().message();
  const auto root = dir.path() / "repo";
  EXPECT_EQ(s->target_root, root.string());
  EXPECT_EQ(s->revision, 0);
  SqlFile sql(runtime_db_of(root));
  // The materialiser and the snapshot register again without a label, which resets
  // it; project type and profile name stay.
  EXPECT_EQ(sql.rows("SELECT root_label, project_type, profile_name FROM repo_targets"),
            (std::vector<SqlFile::Row>{{"repo", "rust", "dev"}}));
  for (const char* name : {"execution-state", "execution-events"}) {
    SCOPED_TRACE(name);
    // Opening materialises both default outputs fresh at source revision 0.
    EXPECT_EQ(sql.value(std::string("SELECT freshness || ':' || source_revision FROM "
                                    "derived_outputs WHERE output_name = '") +
                        name + "'"),
              Opt("fresh:0"));
  }
  EXPECT_TRUE(std::filesystem::exists(root / ".agent" / "state" / "execution-state.json"));
  // With no events yet, the events file exists but is empty.
  EXPECT_EQ(quor::testing::read_file(root / ".agent" / "state" / "execution-events.ndjson"), "");
  // The open answers exactly what a snapshot taken right after it would.
  EXPECT_EQ(answer_text(*s), answer_text(*get_runtime_snapshot(root.string())));
}

// One operation that may create its root, with the revision and last event type it must answer.
struct CreatedRootCase {
  const char* name;
  // Runs the operation on `root`, a text naming a directory that does not exist yet.
  std::function<Result<RuntimeSnapshot>(const std::string& root)> run;
  int64_t revision;
  const char* last_event_type;  // "" when none
};

// A root first created by the request itself, named other than canonically: the
// follow-up materialisation and snapshot see it canonically, and the change must
// be on that same target, not on a second row of the same database.
TEST(TransitionTest, RootCreatedByTheRequestStaysOneTarget) {
  // An open stays at revision 0 with no event, while a transition and a pack selection each record
  // revision 1 with their own event type.
  const CreatedRootCase cases[] = {
      {"open", [](const std::string& root) { return open_target(open_request(root)); }, 0, ""},
      {"transition",
       [](const std::string& root) {
         TransitionExecutionStateRequest r;
         r.target_root = root;
         r.event_type = "go";
         r.lifecycle = RuntimeLifecycle::kRunning;
         return transition_execution_state(r);
       },
       1, "go"},
      {"pack set",
       [](const std::string& root) {
         SetRepoPackSelectionRequest r;
         r.target_root = root;
         r.pack_id = "p";
         return set_repo_pack_selection(r);
       },
       1, "repo-pack-selected"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const auto repo = dir.path() / "repo";
    // The given text goes through a "missing" component and resolves to dir/repo.
    auto s = c.run(dir.str() + "/missing/../repo");
    ASSERT_TRUE(s) << s.error().message();
    // The answer names the canonical root, not the text given.
    EXPECT_EQ(s->target_root, repo.string());
    EXPECT_EQ(s->revision, c.revision);
    EXPECT_EQ(s->last_event ? s->last_event->event_type : "", c.last_event_type);
    SqlFile sql(runtime_db_of(repo));
    // There is exactly one target row, under the canonical root.
    EXPECT_EQ(sql.rows("SELECT canonical_root FROM repo_targets"),
              (std::vector<SqlFile::Row>{{repo.string()}}));
    // group_concat over all state rows yields one revision, so there is a single state row.
    EXPECT_EQ(sql.value("SELECT group_concat(revision) FROM execution_state"),
              Opt(std::to_string(c.revision)));
  }
}

}  // namespace
}  // namespace quor::db
