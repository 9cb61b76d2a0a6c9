/*
 * Exercises the legacy import, which turns files under .agent/state into one runtime state and its
 * events. legacy_lifecycle_from_records maps old plan, stage and workflow records to a lifecycle
 * by the first rule that matches. read_legacy_events reads the NDJSON log, one event per non-blank
 * line. read_legacy_import combines the two: an execution-state.json with the expected artifact
 * type and version 1 drives the import, and its events come from the log or are synthesised. Any
 * other state file declines the import. With no state file, the state is derived from the plan,
 * lifecycle and workflow files, with revision 0 and no events.
 */
#include "db/legacy_import.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/temp_dir.h"

namespace quor::db {
namespace {

using quor::testing::TempDir;
using quor::testing::write_file;
using L = RuntimeLifecycle;

// ---- legacy_lifecycle_from_records ----

struct LifecycleCase {
  const char* name;
  std::optional<std::string> plan_state;
  std::optional<std::string> stage;
  std::optional<std::string> status;
  L expected;
  // Clearing these flags leaves the whole record absent, which is not the same as a present record
  // whose field is null.
  bool plan = true, stage_file = true, workflow = true;
};

TEST(LegacyLifecycleTest, FirstMatchingRuleWins) {
  const std::optional<std::string> no;
  // Rows follow rule precedence: a blocked plan or stage, then a failed plan, a completed plan, a
  // handed-off or checkpointed stage, a failed workflow, a packetized stage, a prepared stage, a
  // ready or planning plan, a retrying, executing or validating plan, and then a running workflow
  // or validating stage. Anything else is idle. Matching is exact, so letter case and surrounding
  // blanks count.
  const LifecycleCase cases[] = {
      {"plan blocked", "blocked", "validating", "running", L::kBlocked},
      {"stage blocked", "completed", "blocked", no, L::kBlocked},
      {"plan failed beats running workflow", "failed", no, "running", L::kFailed},
      {"plan completed", "completed", "prepared", no, L::kCompleted},
      {"stage handed-off", "ready", "handed-off", no, L::kCompleted},
      {"stage checkpointed before plan ready", "ready", "checkpointed", no, L::kCompleted},
      {"failed workflow is blocked", no, no, "failed", L::kBlocked},
      {"failed workflow before packetized", "ready", "packetized", "failed", L::kBlocked},
      {"stage packetized", "ready", "packetized", no, L::kQueued},
      {"stage prepared", "executing", "prepared", no, L::kPacketCreated},
      {"plan ready", "ready", no, "running", L::kPacketCreated},
      {"plan planning", "planning", no, no, L::kPacketCreated},
      {"plan retrying", "retrying", no, no, L::kRunning},
      {"plan executing", "executing", no, no, L::kRunning},
      {"plan validating", "validating", no, no, L::kRunning},
      {"workflow running", no, "validating", "running", L::kRunning},
      {"stage validating with other status", no, "validating", "paused", L::kRunning},
      {"nothing matches", "unknown", "unknown", "unknown", L::kIdle},
      {"case matters", "Blocked", "Blocked", "Failed", L::kIdle},
      {"no trimming", " blocked", "blocked ", no, L::kIdle},
      {"all files absent", no, no, no, L::kIdle, false, false, false},
  };
  for (const LifecycleCase& c : cases) {
    std::optional<LegacyExecutionPlanRecord> plan;
    std::optional<LegacyRuntimeLifecycleRecord> stage;
    std::optional<LegacyWorkflowRecord> workflow;
    // Each record gets only the one field the rules read.
    if (c.plan) plan.emplace().state = c.plan_state;
    if (c.stage_file) stage.emplace().current_stage = c.stage;
    if (c.workflow) workflow.emplace().status = c.status;
    EXPECT_EQ(legacy_lifecycle_from_records(plan, stage, workflow), c.expected) << c.name;
  }
}

// ---- read_legacy_events ----

constexpr const char* kLine1 =
    R"({"revision":1,"operationId":null,"type":"queued","lifecycle":"queued","task":"T",)"
    R"("sourceCommand":null,"reason":null,"nextCommand":null,"blockedBy":[],"artifacts":{},)"
    R"("recordedAt":"2026-01-01T00:00:01Z"})";
// Unlike kLine1, this line omits the optional keys, and its blockedBy and artifacts hold padded,
// duplicate and blank entries that the reader normalises. The blockers become {"a"}, "logs" keeps
// only "x", and "empty" disappears once its only, blank entry is dropped.
constexpr const char* kLine2 =
    R"({"revision":2,"type":"running","lifecycle":"running","blockedBy":[" a ","a",""],)"
    R"("artifacts":{"logs":["x"," "],"empty":[""]},"recordedAt":"2026-01-01T00:00:02Z"})";

// Each read overwrites the one fixed log file in the fixture's temporary directory and parses it
// again.
class LegacyEventsTest : public ::testing::Test {
 protected:
  Result<std::vector<RuntimeEvent>> read(const std::string& text) {
    write_file(file(), text);
    return read_legacy_events(file());
  }
  std::filesystem::path file() const { return dir_ / "execution-events.ndjson"; }
  TempDir dir_;
};

TEST_F(LegacyEventsTest, LineEndingsAndBlankLinesDoNotMatter) {
  auto plain = read(std::string(kLine1) + "\n" + kLine2 + "\n");
  ASSERT_TRUE(plain) << plain.error().message();
  ASSERT_EQ(plain->size(), 2u);

  // Each variant must give the same two events as the plain text. Blank and whitespace-only lines
  // are skipped, CRLF endings are accepted, and a line holding only U+3000 also counts as blank.
  const std::string variants[] = {
      std::string(kLine1) + "\r\n\r\n  \t\r\n" + kLine2,
      "\n\n" + std::string(kLine1) + "\r\n" + kLine2 + "\r\n",
      std::string(kLine1) + "\n" + kLine2 + "\r",  // a CR that ends the last line stays with it
      std::string(kLine1) + "\n\u3000\n" + kLine2 + "\n\n",
  };
  for (size_t i = 0; i < std::size(variants); ++i) {
    auto events = read(variants[i]);
    ASSERT_TRUE(events) << "variant " << i << ": " << events.error().message();
    EXPECT_EQ(*events, *plain) << "variant " << i;
  }
}

TEST_F(LegacyEventsTest, EventFieldsFromTheLine) {
  auto events = read(std::string(kLine1) + "\n" + kLine2 + "\n");
  ASSERT_TRUE(events) << events.error().message();
  const RuntimeEvent& first = (*events)[0];
  // The event id is not taken from the log, and the actor is fixed, while revision, type,
  // lifecycle, task and timestamp come from the line.
  EXPECT_EQ(first.event_id, std::nullopt);
  EXPECT_EQ(first.revision, 1);
  EXPECT_EQ(first.event_type, "queued");
  EXPECT_EQ(first.lifecycle, L::kQueued);
  EXPECT_EQ(first.task, "T");
  EXPECT_EQ(first.actor, "legacy-import");
  EXPECT_EQ(first.recorded_at, "2026-01-01T00:00:01Z");
  const RuntimeEvent& second = (*events)[1];
  EXPECT_EQ(second.blocked_by, std::vector<std::string>{"a"});
  EXPECT_EQ(second.artifacts, (Artifacts{{"logs", {"x"}}}));
}

// Besides the keyed form, a line may be a positional array in kLine1's key order: revision,
// operationId, type, lifecycle, task, sourceCommand, reason, nextCommand, blockedBy, artifacts,
// recordedAt. "eventType" is another spelling of "type", so giving both is a duplicate field. The
// lifecycle is trimmed before matching and also accepts "packet-created", yet an error message
// quotes it untrimmed.
TEST_F(LegacyEventsTest, LineCases) {
  struct Case {
    const char* name;
    std::string line;
    std::string error;  // empty: reads
    std::string type = "";
    L lifecycle = L::kIdle;
  } cases[] = {
      {"eventType key",
       R"({"revision":1,"eventType":"custom","lifecycle":"idle","blockedBy":[],"artifacts":{},"recordedAt":"t"})",
       "", "custom", L::kIdle},
      {"unknown keys ignored",
       R"({"eventId":9,"actor":"x","revision":1,"type":"a","lifecycle":"completed","blockedBy":[],"artifacts":{},"recordedAt":"t"})",
       "", "a", L::kCompleted},
      {"legacy spelling",
       R"({"revision":1,"type":"a","lifecycle":"packet-created","blockedBy":[],"artifacts":{},"recordedAt":"t"})",
       "", "a", L::kPacketCreated},
      {"blanks around lifecycle",
       R"({"revision":1,"type":"a","lifecycle":" queued ","blockedBy":[],"artifacts":{},"recordedAt":"t"})",
       "", "a", L::kQueued},
      {"array form", R"([1,null,"a","running",null,null,null,null,[],{},"t"])", "", "a",
       L::kRunning},
      {"both type keys",
       R"({"revision":1,"type":"a","eventType":"b","lifecycle":"idle","blockedBy":[],"artifacts":{},"recordedAt":"t"})",
       "duplicate field `type` at line 1 column 36"},
      {"no type key",
       R"({"revision":1,"lifecycle":"idle","blockedBy":[],"artifacts":{},"recordedAt":"t"})",
       "missing field `type` at line 1 column 80"},
      {"null blockers",
       R"({"revision":1,"type":"a","lifecycle":"idle","blockedBy":null,"artifacts":{},"recordedAt":"t"})",
       "invalid type: null, expected a sequence at line 1 column 60"},
      {"no artifacts",
       R"({"revision":1,"type":"a","lifecycle":"idle","blockedBy":[],"recordedAt":"t"})",
       "missing field `artifacts` at line 1 column 76"},
      {"capitalised lifecycle",
       R"({"revision":1,"type":"a","lifecycle":"Running","blockedBy":[],"artifacts":{},"recordedAt":"t"})",
       "unsupported legacy lifecycle Running"},
      {"lifecycle text kept as written",
       R"({"revision":1,"type":"a","lifecycle":" paused ","blockedBy":[],"artifacts":{},"recordedAt":"t"})",
       "unsupported legacy lifecycle  paused "},
      {"not json", "hello", "expected value at line 1 column 1"},
  };
  for (const Case& c : cases) {
    // The faulty line comes second: positions are counted within the line.
    auto events = read(std::string(kLine1) + "\n" + c.line + "\n");
    if (c.error.empty()) {
      ASSERT_TRUE(events) << c.name << ": " << events.error().message();
      ASSERT_EQ(events->size(), 2u) << c.name;
      EXPECT_EQ((*events)[1].event_type, c.type) << c.name;
      EXPECT_EQ((*events)[1].lifecycle, c.lifecycle) << c.name;
    } else {
      ASSERT_FALSE(events) << c.name;
      // Columns count from the start of the faulty line: in the duplicate case, column 36 is the
      // closing quote of "eventType".
      EXPECT_EQ(events.error().message(), c.error) << c.name;
      // Event-line errors come back bare with no causes, unlike state-file errors, which are
      // wrapped.
      EXPECT_TRUE(events.error().causes().empty()) << c.name;
    }
  }
}

TEST_F(LegacyEventsTest, FileProblems) {
  // A missing log is not an error: it gives no events, just as an empty file does.
  auto absent = read_legacy_events(dir_ / "missing.ndjson");
  ASSERT_TRUE(absent);
  EXPECT_TRUE(absent->empty());

  // One invalid UTF-8 line fails the whole read, even though the first line is good.
  auto bad_utf8 = read(std::string(kLine1) + "\n\xff\xfe\n");
  ASSERT_FALSE(bad_utf8);
  EXPECT_EQ(bad_utf8.error().message(), "stream did not contain valid UTF-8");

  std::filesystem::create_directories(dir_ / "as-dir.ndjson");
  auto directory = read_legacy_events(dir_ / "as-dir.ndjson");
  ASSERT_FALSE(directory);
  // Reading a directory fails with the operating system's EISDIR message instead of yielding no
  // events.
  EXPECT_EQ(directory.error().message(), os_error(EISDIR).message());

  auto empty = read("");
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
}

// ---- read_legacy_import ----

class LegacyImportReadTest : public ::testing::Test {
 protected:
  void put(const std::string& name, const std::string& text) {
    write_file(dir_ / ".agent" / "state" / name, text);
  }
  // The target id 7 is passed through and reappears as state.target_id.
  Result<std::optional<LegacyImport>> read() { return read_legacy_import(dir_.path(), 7); }
  std::string state_file() const { return (dir_ / ".agent/state/execution-state.json").string(); }
  TempDir dir_;
};

// Members are appended after the comma that follows the version, so they must not start with one.
std::string state_json(const std::string& members) {
  return R"({"artifactType":"quor-control/execution-state","version":1,)" + members + "}";
}

TEST_F(LegacyImportReadTest, NothingToImport) {
  // With no files, the read succeeds with an empty optional rather than failing.
  auto none = read();
  ASSERT_TRUE(none) << none.error().message();
  EXPECT_FALSE(*none);

  // An events file alone does not count.
  put("execution-events.ndjson", std::string(kLine1) + "\n");
  none = read();
  ASSERT_TRUE(none) << none.error().message();
  EXPECT_FALSE(*none);
}

TEST_F(LegacyImportReadTest, DeclinedStateFileLeavesOtherFilesUnread) {
  // The other files are malformed: reading them would fail.
  put("execution-plan.json", "hello");
  put("execution-events.ndjson", "hello");
  // A state file of another artifact type, with version 2, or with a trailing blank in its type is
  // declined. The read succeeds with no import and never touches the malformed plan and events
  // files.
  for (
      const std::string& text :
      {std::string(
           R"({"artifactType":"quor-control/workflow","version":1,"revision":1,"lifecycle":"idle"})"),
       std::string(
           R"({"artifactType":"quor-control/execution-state","version":2,"revision":1,"lifecycle":"idle"})"),
       std::string(
           R"({"artifactType":"quor-control/execution-state ","version":1,"revision":1,"lifecycle":"idle"})")}) {
    put("execution-state.json", text);
    auto r = read();
    ASSERT_TRUE(r) << text << ": " << r.error().message();
    EXPECT_FALSE(*r) << text;
  }
}

// With several fields missing, only artifactType, the first declared, is named. Version must be an
// integer, and a lastEvent that is not null must be a full event object.
TEST_F(LegacyImportReadTest, MalformedStateFile) {
  struct Case {
    const char* name;
    std::string text;
    std::string cause;
  } cases[] = {
      {"missing version",
       R"({"artifactType":"quor-control/execution-state","revision":1,"lifecycle":"idle"})",
       "missing field `version` at line 1 column 79"},
      {"declaration order names the field", R"({"revision":1})",
       "missing field `artifactType` at line 1 column 14"},
      {"float version",
       R"({"artifactType":"quor-control/execution-state","version":1.0,"revision":1,"lifecycle":"idle"})",
       "invalid type: floating point `1.0`, expected i64 at line 1 column 60"},
      {"empty last event", state_json(R"("revision":1,"lifecycle":"idle","lastEvent":{})"),
       "missing field `revision` at line 1 column 105"},
      {"text as last event", state_json(R"("revision":1,"lifecycle":"idle","lastEvent":"x")"),
       "invalid type: string \"x\", expected struct LegacyExecutionStateEvent at line 1 column "
       "106"},
      {"trailing text", state_json(R"("revision":1,"lifecycle":"idle")") + " x",
       "trailing characters at line 1 column 93"},
  };
  // A valid log is present, so each failure comes from the state file alone.
  put("execution-events.ndjson", std::string(kLine1) + "\n");
  for (const Case& c : cases) {
    put("execution-state.json", c.text);
    auto r = read();
    ASSERT_FALSE(r) << c.name;
    // State-file failures are wrapped: the message names the file, and the parser's error is the
    // single cause.
    EXPECT_EQ(r.error().message(), "failed to read " + state_file()) << c.name;
    EXPECT_EQ(r.error().causes(), std::vector<std::string>{c.cause}) << c.name;
  }
}

// With no log, one event named legacy-import is synthesised from the state. It takes the state's
// revision, lifecycle, operation id, source command and normalised blockers, and lastUpdatedAt as
// its timestamp.
TEST_F(LegacyImportReadTest, StateFileWithoutEventsGetsOneImportEvent) {
  put("execution-state.json",
      state_json(
          R"("revision":3,"operationId":"op","task":"T","sourceCommand":"quor run",)"
          R"("lifecycle":"running","blockedBy":[" a ","a",""],"artifacts":{"k":[""],"d":["x"]},)"
          R"("lastUpdatedAt":"2026-02-03T04:05:06Z","lastEvent":null)"));
  auto r = read();
  ASSERT_TRUE(r) << r.error().message();
  ASSERT_TRUE(*r);
  const LegacyImport& im = **r;
  EXPECT_TRUE(im.from_state_file);
  EXPECT_EQ(im.state.target_id, 7);
  EXPECT_EQ(im.state.revision, 3);
  EXPECT_EQ(im.state.lifecycle, L::kRunning);
  EXPECT_EQ(im.state.blocked_by, std::vector<std::string>{"a"});
  // Artifacts are normalised as in event lines: "k" holds only a blank entry and is dropped.
  EXPECT_EQ(im.state.artifacts, (Artifacts{{"d", {"x"}}}));
  EXPECT_EQ(im.state.last_event_id, std::nullopt);
  ASSERT_EQ(im.events.size(), 1u);
  const RuntimeEvent& e = im.events[0];
  EXPECT_EQ(e.revision, 3);
  EXPECT_EQ(e.event_type, "legacy-import");
  EXPECT_EQ(e.actor, "legacy-import");
  EXPECT_EQ(e.lifecycle, L::kRunning);
  EXPECT_EQ(e.operation_id, "op");
  EXPECT_EQ(e.source_command, "quor run");
  EXPECT_EQ(e.blocked_by, im.state.blocked_by);
  EXPECT_EQ(e.recorded_at, "2026-02-03T04:05:06Z");
}

// A revision of 0 or below with no usable log stores no events. A blank-only log counts as no log,
// so a positive revision then gets one synthesised event at that revision. A non-empty log is
// stored as it stands, even when it stops short of the state. lastEvent is appended only in the
// 3-after-2 case; with state 5, or with lastEvent at 2, it is left out. An unsupported lifecycle
// in lastEvent drops it without failing the import.
TEST_F(LegacyImportReadTest, WhichEventsAreStored) {
  struct Case {
    const char* name;
    int64_t revision;
    std::optional<std::string> events_file;
    std::vector<int64_t> revisions;
    std::string last_event = "null";  // the state file's "lastEvent"
  } cases[] = {
      {"revision 0 without events", 0, std::nullopt, {}},
      {"negative revision without events", -2, std::nullopt, {}},
      {"revision 0 with blank lines", 0, "\n  \r\n\n", {}},
      {"revision 5 with two lines", 5, std::string(kLine1) + "\n" + kLine2 + "\n", {1, 2}},
      {"revision 5 with blank lines only", 5, "\n\n", {5}},
      // A log one revision short of the state: the state file's own last event completes it.
      {"revision 3, log to 2, last event 3",
       3,
       std::string(kLine1) + "\n" + kLine2 + "\n",
       {1, 2, 3},
       R"({"revision":3,"type":"t","lifecycle":"running","blockedBy":[],"artifacts":{},"recordedAt":"t"})"},
      {"revision 5, log to 2, last event 5",
       5,
       std::string(kLine1) + "\n" + kLine2 + "\n",
       {1, 2},
       R"({"revision":5,"type":"t","lifecycle":"running","blockedBy":[],"artifacts":{},"recordedAt":"t"})"},
      {"revision 3, log to 2, last event 2",
       3,
       std::string(kLine1) + "\n" + kLine2 + "\n",
       {1, 2},
       kLine2},
      {"revision 3, log to 2, last event 3 of no lifecycle",
       3,
       std::string(kLine1) + "\n" + kLine2 + "\n",
       {1, 2},
       R"({"revision":3,"type":"t","lifecycle":"Running","blockedBy":[],"artifacts":{},"recordedAt":"t"})"},
  };
  for (const Case& c : cases) {
    // The log is removed each time, so a case without one does not see the previous case's file.
    std::filesystem::remove(dir_ / ".agent/state/execution-events.ndjson");
    if (c.events_file) put("execution-events.ndjson", *c.events_file);
    put("execution-state.json", state_json(R"("revision":)" + std::to_string(c.revision) +
                                           R"(,"lifecycle":"paused","lastEvent":)" + c.last_event));
    auto r = read();
    ASSERT_TRUE(r && *r) << c.name;
    EXPECT_EQ((*r)->state.lifecycle, L::kIdle) << c.name;  // unknown names give idle
    std::vector<int64_t> got;
    for (const RuntimeEvent& e : (*r)->events) got.push_back(e.revision);
    EXPECT_EQ(got, c.revisions) << c.name;
    for (const RuntimeEvent& e : (*r)->events) EXPECT_EQ(e.actor, "legacy-import") << c.name;
  }
}

// Unlike an unknown state lifecycle, which gives idle, an unsupported lifecycle in a log line
// fails the whole import with the line's bare error, not a wrapped state-file failure.
TEST_F(LegacyImportReadTest, BadEventLineFailsTheImport) {
  put("execution-state.json", state_json(R"("revision":5,"lifecycle":"running")"));
  put("execution-events.ndjson",
      std::string(kLine1) + "\n" +
          R"({"revision":2,"type":"a","lifecycle":"Running","blockedBy":[],"artifacts":{},"recordedAt":"t"})");
  auto r = read();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "unsupported legacy lifecycle Running");
}

// Without a state file, any one of the plan, lifecycle and workflow files is enough for an import,
// even one holding {}. The derived import has revision 0, no events, no source command and no
// artifacts.
TEST_F(LegacyImportReadTest, DerivedFromPlanLifecycleAndWorkflow) {
  struct Files {
    std::optional<std::string> plan, stage = std::nullopt, workflow = std::nullopt;
  };
  // Traced from the cases: the next command is the last error's fixCommand, else the plan's first
  // nextCommands entry, else the stage's nextSuggestedCommand. The reason is the last error's
  // reason, else the stage's nextRecommendedAction, else the plan summary. The reason becomes the
  // only blocker in the blocked and failed cases, but not when the lifecycle is running or the
  // reason is blank. The plan's updatedAt wins over the workflow timestamp.
  struct Case {
    const char* name;
    Files files;
    L lifecycle;
    std::optional<std::string> task, reason, next, updated;
    std::vector<std::string> blocked;
  } cases[] = {
      {"plan executing",
       {R"({"state":"executing","task":"T","nextCommands":["first","second"]})"},
       L::kRunning,
       "T",
       std::nullopt,
       "first",
       std::nullopt,
       {}},
      {"plan blocked with last error",
       {R"({"state":"blocked","summary":"S","lastError":{"reason":"R","fixCommand":"F"},"nextCommands":["n"]})"},
       L::kBlocked,
       std::nullopt,
       "R",
       "F",
       std::nullopt,
       {"R"}},
      {"ready plan, checkpointed stage",
       {R"({"state":"ready","nextCommands":[]})",
        R"({"currentStage":"checkpointed","currentTask":"LT","nextSuggestedCommand":"N","timestamp":"T2"})"},
       L::kCompleted,
       "LT",
       std::nullopt,
       "N",
       "T2",
       {}},
      {"failed workflow alone",
       {std::nullopt, std::nullopt, R"({"status":"failed","task":"WT","timestamp":"T3"})"},
       L::kBlocked,
       "WT",
       std::nullopt,
       std::nullopt,
       "T3",
       {}},
      {"failed plan, running workflow",
       {R"({"state":"failed","summary":"S","updatedAt":"T1"})", std::nullopt,
        R"({"status":"running","timestamp":"T3"})"},
       L::kFailed,
       std::nullopt,
       "S",
       std::nullopt,
       "T1",
       {"S"}},
      {"blank reason stays but blocks nothing",
       {R"({"state":"blocked","summary":" "})"},
       L::kBlocked,
       std::nullopt,
       " ",
       std::nullopt,
       std::nullopt,
       {}},
      {"lifecycle reason before summary, empty last error",
       {R"({"summary":"S","lastError":{}})",
        R"({"nextRecommendedAction":"Do it","currentStage":"validating"})"},
       L::kRunning,
       std::nullopt,
       "Do it",
       std::nullopt,
       std::nullopt,
       {}},
      {"lifecycle file holding an empty object",
       {std::nullopt, "{}"},
       L::kIdle,
       std::nullopt,
       std::nullopt,
       std::nullopt,
       std::nullopt,
       {}},
  };
  for (const Case& c : cases) {
    // Clearing .agent on each pass keeps an earlier case's files out of the derivation.
    std::filesystem::remove_all(dir_ / ".agent");
    if (c.files.plan) put("execution-plan.json", *c.files.plan);
    if (c.files.stage) put("runtime-lifecycle.json", *c.files.stage);
    if (c.files.workflow) put("workflow.json", *c.files.workflow);
    // A log that could not parse shows that the derived path never reads it.
    put("execution-events.ndjson", "not read in this path");
    auto r = read();
    ASSERT_TRUE(r) << c.name << ": " << r.error().message();
    ASSERT_TRUE(*r) << c.name;
    const LegacyImport& im = **r;
    EXPECT_FALSE(im.from_state_file) << c.name;
    EXPECT_TRUE(im.events.empty()) << c.name;
    EXPECT_EQ(im.state.revision, 0) << c.name;
    EXPECT_EQ(im.state.lifecycle, c.lifecycle) << c.name;
    EXPECT_EQ(im.state.task, c.task) << c.name;
    EXPECT_EQ(im.state.reason, c.reason) << c.name;
    EXPECT_EQ(im.state.next_command, c.next) << c.name;
    EXPECT_EQ(im.state.updated_at, c.updated) << c.name;
    EXPECT_EQ(im.state.blocked_by, c.blocked) << c.name;
    EXPECT_EQ(im.state.source_command, std::nullopt) << c.name;
    EXPECT_TRUE(im.state.artifacts.empty()) << c.name;
  }
}

// Derived-file errors come back bare with no causes. The plan record also accepts a positional
// array, so [] fails on length against its 6 elements, while a bare number fails on type.
TEST_F(LegacyImportReadTest, MalformedDerivedFilesFailWithTheReadersMessage) {
  struct Case {
    const char* name;
    std::string file, text, error;
  } cases[] = {
      {"plan word", "execution-plan.json", "hello", "expected value at line 1 column 1"},
      {"plan empty array", "execution-plan.json", "[]",
       "invalid length 0, expected struct LegacyExecutionPlanRecord with 6 elements at line 1 "
       "column 2"},
      {"workflow number", "workflow.json", "5",
       "invalid type: integer `5`, expected struct LegacyWorkflowRecord at line 1 column 1"},
  };
  for (const Case& c : cases) {
    std::filesystem::remove_all(dir_ / ".agent");
    put(c.file, c.text);
    auto r = read();
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().message(), c.error) << c.name;
    EXPECT_TRUE(r.error().causes().empty()) << c.name;
  }
}

}  // namespace
}  // namespace quor::db
