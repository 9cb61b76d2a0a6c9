/*
 * Exercises materialize_outputs_for_target against a temporary target root, using a fixture that
 * writes state changes straight into the runtime database the way a transition would. Each
 * recorded change adds an event row, a state row and a decision, then marks every output stale.
 * Tests then call the materializer with a list of output names. They check the exact files left
 * under .agent/state and the derived_outputs freshness rows, read back through
 * get_runtime_snapshot. write_json_file is also tested on its own: key order, parent creation,
 * failure messages and concurrent writers.
 */
#include "db/materializer.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "db/decisions.h"
#include "db/outputs.h"
#include "db/registration.h"
#include "db/snapshot.h"
#include "db/state_rows.h"
#include "db/transitions.h"
#include "models/json_record.h"
#include "models/json_writer.h"
#include "store/schema.h"
#include "store/target_root.h"
#include "support/temp_dir.h"

namespace quor::db {
namespace {

namespace fs = std::filesystem;
using quor::testing::read_file;
using quor::testing::TempDir;

// Inputs for one recorded transition: record copies each field onto the next state row, event_type
// becomes the event's type, and lifecycle sets the lifecycle of both the state and its event.
struct Change {
  RuntimeLifecycle lifecycle;
  std::string event_type;
  std::optional<std::string> task;
  std::optional<std::string> source_command;
  std::optional<std::string> reason;
  std::vector<std::string> blocked_by;
  Artifacts artifacts;
};

class MaterializerTest : public ::testing::Test {
 protected:
  // Outputs land in the target root's .agent/state directory; file() joins an output's file name
  // onto it.
  fs::path state_dir() const { return dir_.path() / ".agent" / "state"; }
  fs::path file(const std::string& name) const { return state_dir() / name; }
  std::string root() const { return dir_.str(); }

  // Passes the root as text, the same form a caller of the public entry point would use.
  Status materialize(std::vector<std::string> names) {
    return materialize_outputs_for_target(root(), names);
  }

  // Records one state change the way a transition leaves it: event, state, decision.
  void record(const Change& change, const std::string& at) {
    auto conn = open_connection(dir_.path());
    ASSERT_TRUE(conn) << conn.error().message();
    // The returned id is the target id that every later call here is keyed by; on a new directory
    // the first record therefore sees the seed state at revision 0 and writes revision 1.
    auto id = ensure_initialized(*conn, dir_.path(), std::nullopt, std::nullopt, std::nullopt);
    ASSERT_TRUE(id) << id.error().message();
    auto state = load_state_row(*conn, *id);
    ASSERT_TRUE(state) << state.error().message();
    StoredExecutionState next = *state;
    // Each call bumps the revision by one and derives the operation id from it, so three records
    // give op-1, op-2 and op-3 as the event-log test expects.
    next.revision = state->revision + 1;
    next.operation_id = "op-" + std::to_string(next.revision);
    next.lifecycle = change.lifecycle;
    next.task = change.task;
    next.source_command = change.source_command;
    next.reason = change.reason;
    next.next_command = "quor next";
    next.blocked_by = change.blocked_by;
    next.artifacts = change.artifacts;
    next.updated_at = at;
    // The event is built from the finished next state so its fields match the state row; its id is
    // stored as last_event_id before the upsert, which ties lastEvent in execution-state.json to
    // this event.
    auto event_id =
        insert_event(*conn, *id, state_event(next, change.event_type, "quor-runtime", at));
    ASSERT_TRUE(event_id) << event_id.error().message();
    next.last_event_id = *event_id;
    ASSERT_TRUE(upsert_state_direct(*conn, next));
    // The decision is filed under the same revision as the state it was derived from, so the
    // materializer loads a matching pair.
    ASSERT_TRUE(insert_decision(*conn, *id, next.revision, decision_from_state(next, at)));
    // Marking every output stale comes last, as after a transition: files written before this
    // change no longer match the new revision until they are materialized again.
    ASSERT_TRUE(mark_all_outputs_stale(*conn, *id, dir_.path(), at));
  }

  // Runs one raw statement on a new connection, used below to change rows behind the runtime's
  // back and to put them back.
  void sql(const std::string& statement) {
    auto conn = open_connection(dir_.path());
    ASSERT_TRUE(conn) << conn.error().message();
    auto done = conn->execute(statement, {});
    ASSERT_TRUE(done) << done.error().message();
  }

  // A failed read marks the test failed but returns an empty snapshot, so the test body keeps
  // running and row lookups return nullopt.
  RuntimeSnapshot snapshot() {
    auto s = get_runtime_snapshot(root());
    EXPECT_TRUE(s) << s.error().message();
    return s ? *s : RuntimeSnapshot{};
  }

  // Linear search for an output's freshness row by name; nullopt when the snapshot holds no row
  // for it, as for names never registered.
  static std::optional<DerivedOutputStatus> row(const RuntimeSnapshot& s, std::string_view name) {
    for (const auto& r : s.derived_freshness)
      if (r.output_name == name) return r;
    return std::nullopt;
  }

  // The files the call left in the state directory, besides the database.
  std::vector<std::string> output_files() const {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(state_dir())) {
      std::string name = entry.path().filename().string();
      // Skips every file whose name starts with runtime.sqlite3, which covers the database and any
      // companion files beside it.
      if (!name.starts_with("runtime.sqlite3")) names.push_back(name);
    }
    // Sorted so comparisons do not depend on directory iteration order.
    std::sort(names.begin(), names.end());
    return names;
  }

  TempDir dir_;
};

// With no recorded change, both default documents are still written: the seed state at revision 0
// with null fields and an empty event log, both fresh at revision 0, while an output not requested
// stays stale.
TEST_F(MaterializerTest, NewTargetWritesSeedStateAndEmptyEventLog) {
  ASSERT_TRUE(materialize({"execution-state", "execution-events"}));
  const RuntimeSnapshot s = snapshot();
  // lastUpdatedAt is set when the target is initialized, not fixed by the test, so the expected
  // text splices in the value read back from the snapshot.
  ASSERT_TRUE(s.last_updated_at.has_value());
  EXPECT_EQ(read_file(file("execution-state.json")),
            "{\n"
            "  \"artifactType\": \"quor-control/execution-state\",\n"
            "  \"version\": 1,\n"
            "  \"revision\": 0,\n"
            "  \"operationId\": null,\n"
            "  \"task\": null,\n"
            "  \"sourceCommand\": null,\n"
            "  \"lifecycle\": \"idle\",\n"
            "  \"reason\": null,\n"
            "  \"nextCommand\": null,\n"
            "  \"blockedBy\": [],\n"
            "  \"lastUpdatedAt\": \"" +
                *s.last_updated_at +
                "\",\n"
                "  \"artifacts\": {},\n"
                "  \"lastEvent\": null\n"
                "}\n");
  ASSERT_TRUE(fs::exists(file("execution-events.ndjson")));
  // Zero events means a zero-byte file, not a lone line feed.
  EXPECT_EQ(fs::file_size(file("execution-events.ndjson")), 0u);
  for (const char* name : {"execution-state", "execution-events"}) {
    SCOPED_TRACE(name);
    auto r = row(s, name);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->freshness, "fresh");
    EXPECT_EQ(r->source_revision, 0);
    EXPECT_EQ(r->path, lossy_path_text(output_path(dir_.path(), name)));
    EXPECT_FALSE(r->invalidated_at.has_value());
  }
  // Both outputs come from one call and carry the same generation time.
  EXPECT_EQ(row(s, "execution-state")->generated_at, row(s, "execution-events")->generated_at);
  EXPECT_EQ(row(s, "workflow")->freshness, "stale");
}

// Three records give three NDJSON lines, one compact object per event in revision order with a
// line feed after each; the state document repeats the last event in pretty form.
TEST_F(MaterializerTest, EventLogAndLastEventInFileForms) {
  record({RuntimeLifecycle::kPacketCreated,
          "packet-created",
          "Ship",
          "quor prepare",
          std::nullopt,
          {"b1"},
          {{"logs", {"l1"}}, {"Docs", {"d1", "d2"}}}},
         "2026-03-01T10:00:01Z");
  record({RuntimeLifecycle::kRunning, "run-started", "Ship", "quor run", "go", {}, {}},
         "2026-03-01T10:00:02Z");
  record(
      {RuntimeLifecycle::kPacketCreated, "re-packet", std::nullopt, std::nullopt, "again", {}, {}},
      "2026-03-01T10:00:03Z");
  ASSERT_TRUE(materialize({"execution-events", "execution-state"}));

  // Artifact keys come out sorted, so Docs precedes logs although logs was given first.
  EXPECT_EQ(
      read_file(file("execution-events.ndjson")),
      R"({"revision":1,"operationId":"op-1","type":"packet-created","lifecycle":"packet-created","task":"Ship","sourceCommand":"quor prepare","reason":null,"nextCommand":"quor next","blockedBy":["b1"],"artifacts":{"Docs":["d1","d2"],"logs":["l1"]},"recordedAt":"2026-03-01T10:00:01Z"})"
      "\n"
      R"({"revision":2,"operationId":"op-2","type":"run-started","lifecycle":"running","task":"Ship","sourceCommand":"quor run","reason":"go","nextCommand":"quor next","blockedBy":[],"artifacts":{},"recordedAt":"2026-03-01T10:00:02Z"})"
      "\n"
      R"({"revision":3,"operationId":"op-3","type":"re-packet","lifecycle":"packet-created","task":null,"sourceCommand":null,"reason":"again","nextCommand":"quor next","blockedBy":[],"artifacts":{},"recordedAt":"2026-03-01T10:00:03Z"})"
      "\n");
  // The last change left task and sourceCommand unset, so they are null here rather than Ship,
  // because record copies them straight from the Change.
  EXPECT_EQ(read_file(file("execution-state.json")),
            "{\n"
            "  \"artifactType\": \"quor-control/execution-state\",\n"
            "  \"version\": 1,\n"
            "  \"revision\": 3,\n"
            "  \"operationId\": \"op-3\",\n"
            "  \"task\": null,\n"
            "  \"sourceCommand\": null,\n"
            "  \"lifecycle\": \"packet-created\",\n"
            "  \"reason\": \"again\",\n"
            "  \"nextCommand\": \"quor next\",\n"
            "  \"blockedBy\": [],\n"
            "  \"lastUpdatedAt\": \"2026-03-01T10:00:03Z\",\n"
            "  \"artifacts\": {},\n"
            "  \"lastEvent\": {\n"
            "    \"revision\": 3,\n"
            "    \"operationId\": \"op-3\",\n"
            "    \"type\": \"re-packet\",\n"
            "    \"lifecycle\": \"packet-created\",\n"
            "    \"task\": null,\n"
            "    \"sourceCommand\": null,\n"
            "    \"reason\": \"again\",\n"
            "    \"nextCommand\": \"quor next\",\n"
            "    \"blockedBy\": [],\n"
            "    \"artifacts\": {},\n"
            "    \"recordedAt\": \"2026-03-01T10:00:03Z\"\n"
            "  }\n"
            "}\n");
  const RuntimeSnapshot s = snapshot();
  EXPECT_EQ(row(s, "execution-state")->source_revision, 3);
  EXPECT_EQ(row(s, "execution-events")->freshness, "fresh");
}

// Five derived documents written in one call share the generation time of their freshness rows and
// are all built from the same state and decision at revision 1.
TEST_F(MaterializerTest, DocumentsShareOneTimeAndTheLoadedDecision) {
  record({RuntimeLifecycle::kRunning,
          "validation-started",
          "Ship",
          "quor validate",
          std::nullopt,
          {},
          {}},
         "2026-03-01T10:00:01Z");
  ASSERT_TRUE(materialize({"workflow", "execution-plan", "decision-logic", "runtime-lifecycle",
                           "repo-control-snapshot"}));
  auto doc = [&](const char* name) {
    auto v = json::read_stored<json::Value>(read_file(file(name)));
    EXPECT_TRUE(v) << name;
    return v ? *v : json::Value();
  };
  const json::Value workflow = doc("workflow.json");
  const json::Value plan = doc("execution-plan.json");
  const json::Value logic = doc("decision-logic.json");
  const json::Value lifecycle = doc("runtime-lifecycle.json");
  const json::Value control = doc("repo-control-snapshot.json");
  // The derived decision of the running state names "validate" as its step.
  EXPECT_EQ(*workflow.find("currentStepId"), json::Value("validate-outcome"));
  // A running state in validation puts the plan at step index 2 and the lifecycle document at the
  // validating stage.
  EXPECT_EQ(json::write(*plan.find("currentStepIndex")), "2");
  EXPECT_EQ(
      json::write(*logic.find("inputSignals")),
      R"(["execution lifecycle: running","current step: validate","decision source: runtime-default"])");
  EXPECT_EQ(*lifecycle.find("currentStage"), json::Value("validating"));
  const json::Value& recent = lifecycle.find("recentEvents")->as_array().at(0);
  EXPECT_EQ(*recent.find("type"), json::Value("validation-started"));
  // The control snapshot embeds the execution state, so its revision follows the single recorded
  // change.
  EXPECT_EQ(json::write(*control.find("state")->find("executionState")->find("revision")), "1");

  const RuntimeSnapshot s = snapshot();
  // Each document's own time field must equal the generated_at of the workflow row, since one time
  // serves the whole call.
  const std::string generated = row(s, "workflow")->generated_at.value_or("");
  EXPECT_EQ(*workflow.find("timestamp"), json::Value(generated));
  EXPECT_EQ(*plan.find("updatedAt"), json::Value(generated));
  EXPECT_EQ(*logic.find("timestamp"), json::Value(generated));
  EXPECT_EQ(*lifecycle.find("timestamp"), json::Value(generated));
  EXPECT_EQ(*control.find("savedAt"), json::Value(generated));
  for (const char* name : {"workflow", "execution-plan", "decision-logic", "runtime-lifecycle",
                           "repo-control-snapshot"}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(row(s, name)->freshness, "fresh");
    EXPECT_EQ(row(s, name)->source_revision, 1);
    EXPECT_EQ(row(s, name)->generated_at, generated);
  }
  // Pretty form with one final line feed.
  const std::string text = read_file(file("decision-logic.json"));
  // artifactType is the first key, and each nested line is indented by two spaces.
  EXPECT_TRUE(text.starts_with("{\n  \"artifactType\": \"quor-control/decision-logic\",\n"));
  EXPECT_TRUE(text.ends_with("\n}\n"));
}

// Duplicates are written once and names match case-sensitively, so Workflow and no-such-output
// produce error rows while the call itself still succeeds.
TEST_F(MaterializerTest, RepeatedAndUnknownNames) {
  ASSERT_TRUE(
      materialize({"workflow", "Workflow", "no-such-output", "workflow", "decision-logic"}));
  EXPECT_EQ(output_files(), (std::vector<std::string>{"decision-logic.json", "workflow.json"}));
  const RuntimeSnapshot s = snapshot();
  for (const char* name : {"Workflow", "no-such-output"}) {
    SCOPED_TRACE(name);
    auto r = row(s, name);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->freshness, "error");
    EXPECT_EQ(r->last_error, std::string("materialization is not implemented for ") + name);
    // Even a failed name gets a path: the state directory plus the name with .json appended.
    EXPECT_EQ(r->path, lossy_path_text(state_dir() / (std::string(name) + ".json")));
    // Nothing was ever generated for these names, so they have no source revision.
    EXPECT_FALSE(r->source_revision.has_value());
    // The error time equals the generation time of the outputs that succeeded, so one timestamp
    // covers the whole call.
    EXPECT_EQ(r->invalidated_at, row(s, "workflow")->generated_at);
  }
  EXPECT_EQ(row(s, "workflow")->freshness, "fresh");
  EXPECT_EQ(row(s, "decision-logic")->freshness, "fresh");
}

TEST_F(MaterializerTest, FailureInTheMiddleKeepsEarlierOutputs) {
  ASSERT_TRUE(materialize({}));  // bootstrap first: the import would read the directory
  // A directory at the plan's file path makes writing it fail with EISDIR.
  fs::create_directories(file("execution-plan.json"));
  // Order matters: outputs before the failing one are written and marked fresh, the call stops at
  // execution-plan, and decision-logic after it is never attempted.
  auto result = materialize({"execution-state", "workflow", "execution-plan", "decision-logic"});
  ASSERT_FALSE(result);
  // The message is the OS text with its error number appended, and there are no chained causes.
  EXPECT_EQ(result.error().message(), "Is a directory (os error 21)");
  EXPECT_TRUE(result.error().causes().empty());
  EXPECT_TRUE(fs::is_regular_file(file("execution-state.json")));
  EXPECT_TRUE(fs::is_regular_file(file("workflow.json")));
  EXPECT_FALSE(fs::exists(file("decision-logic.json")));
  const RuntimeSnapshot s = snapshot();
  EXPECT_EQ(row(s, "execution-state")->freshness, "fresh");
  EXPECT_EQ(row(s, "workflow")->freshness, "fresh");
  // The failed output keeps its stale row with no last_error, unlike unknown names, which get
  // error rows.
  EXPECT_EQ(row(s, "execution-plan")->freshness, "stale");
  EXPECT_FALSE(row(s, "execution-plan")->last_error.has_value());
  EXPECT_EQ(row(s, "decision-logic")->freshness, "stale");
}

// Lowers this process's file-size limit, with SIGXFSZ ignored, so that a write past
// it fails with EFBIG after filling the file up to the limit.
class FileSizeLimit {
 public:
  // Saves the current limits and the SIGXFSZ action so the destructor can restore both; only the
  // soft limit is lowered, and the hard limit stays as it was.
  explicit FileSizeLimit(rlim_t bytes) {
    ::getrlimit(RLIMIT_FSIZE, &saved_);
    // Without ignoring SIGXFSZ, writing past the limit would kill the test process instead of
    // returning EFBIG.
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    ::sigaction(SIGXFSZ, &ignore, &saved_action_);
    rlimit limited = saved_;
    limited.rlim_cur = bytes;
    ::setrlimit(RLIMIT_FSIZE, &limited);
  }
  ~FileSizeLimit() {
    ::setrlimit(RLIMIT_FSIZE, &saved_);
    ::sigaction(SIGXFSZ, &saved_action_, nullptr);
  }
  // Non-copyable, so the saved limit and action are restored exactly once.
  FileSizeLimit(const FileSizeLimit&) = delete;
  FileSizeLimit& operator=(const FileSizeLimit&) = delete;

 private:
  rlimit saved_{};
  struct sigaction saved_action_ {};
};

// A fresh row comes back after a failed write only when the file was not changed;
// a write cut short leaves it stale over the torn file until a whole write follows.
TEST_F(MaterializerTest, FailedWriteKeepsFreshOnlyOverAnUntouchedFile) {
  ASSERT_TRUE(materialize({"workflow"}));
  const DerivedOutputStatus before = *row(snapshot(), "workflow");
  ASSERT_EQ(before.freshness, "fresh");
  auto conn = open_connection(dir_.path());
  ASSERT_TRUE(conn) << conn.error().message();
  auto id = ensure_initialized(*conn, dir_.path(), std::nullopt, std::nullopt, std::nullopt);
  ASSERT_TRUE(id) << id.error().message();
  const fs::path path = file("workflow.json");
  const std::string later = "2030-01-01T00:00:00Z";
  // Writes straight through write_output_file with source revision 5 and a later time, so a fresh
  // row after it can be told apart from the one materialize left.
  auto write = [&](std::string_view text) {
    return write_output_file(*conn, *id, dir_.path(), "workflow", path, text, 5, later);
  };

  fs::remove(path);
  // A directory in place of the file makes the write fail before any byte is written, so the row
  // must stay exactly as it was.
  fs::create_directory(path);
  auto refused = write("{}\n");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "Is a directory (os error 21)");
  EXPECT_EQ(row(snapshot(), "workflow")->freshness, "fresh");
  EXPECT_EQ(*row(snapshot(), "workflow"), before);

  fs::remove(path);
  // A 1 MiB limit against a 2 MiB text: the write fills the file to exactly 1 MiB and then fails.
  constexpr rlim_t kLimit = 1 << 20;
  const std::string text(2 * kLimit, 'x');
  Status cut;
  {
    FileSizeLimit limit(kLimit);
    cut = write(text);
  }
  ASSERT_FALSE(cut);
  EXPECT_EQ(cut.error().message(), "File too large (os error 27)");
  EXPECT_EQ(fs::file_size(path), kLimit);
  EXPECT_EQ(row(snapshot(), "workflow")->freshness, "stale");
  // Only freshness and invalidated_at change; generated_at and source_revision keep the last good
  // generation over the torn file.
  DerivedOutputStatus stale = before;
  stale.freshness = "stale";
  stale.invalidated_at = later;
  EXPECT_EQ(*row(snapshot(), "workflow"), stale);

  // With the limit gone, the same write succeeds and the row turns fresh at revision 5, with the
  // invalidation time cleared.
  ASSERT_TRUE(write(text));
  EXPECT_EQ(read_file(path), text);
  const DerivedOutputStatus after = *row(snapshot(), "workflow");
  EXPECT_EQ(after.freshness, "fresh");
  EXPECT_EQ(after.source_revision, 5);
  EXPECT_EQ(after.generated_at, later);
  EXPECT_FALSE(after.invalidated_at.has_value());
}

// An empty list writes no file and leaves every existing row stale.
TEST_F(MaterializerTest, EmptyListRegistersAndWritesNothing) {
  ASSERT_TRUE(materialize({}));
  EXPECT_TRUE(output_files().empty());
  for (const auto& r : snapshot().derived_freshness) {
    SCOPED_TRACE(r.output_name);
    EXPECT_EQ(r.freshness, "stale");
  }
}

// An event whose lifecycle cannot be decoded makes the call fail before writing any file or row,
// including the error row an unknown name such as bogus would otherwise get.
TEST_F(MaterializerTest, UndecodableEventFailsBeforeAnyOutput) {
  record({RuntimeLifecycle::kQueued, "queued", "Ship", std::nullopt, std::nullopt, {}, {}},
         "2026-03-01T10:00:01Z");
  sql("UPDATE execution_events SET lifecycle = 'done'");
  auto result = materialize({"execution-state", "workflow", "bogus"});
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(), "Query is not read-only");
  EXPECT_TRUE(output_files().empty());
  // Restores the value so the snapshot read below can decode the event again.
  sql("UPDATE execution_events SET lifecycle = 'queued'");
  const RuntimeSnapshot s = snapshot();
  EXPECT_EQ(row(s, "workflow")->freshness, "stale");
  EXPECT_FALSE(row(s, "bogus").has_value());
}

// A root made only of whitespace counts as blank and is refused before any database work.
TEST_F(MaterializerTest, BlankRootIsRefused) {
  std::vector<std::string> names{"workflow"};
  auto result = materialize_outputs_for_target(" \t ", names);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(), "target_root is required");
}

// Keys are sorted at every depth (a before b, c before d), each level is indented two more spaces,
// and the missing parent directories a and b are created.
TEST(WriteJsonFileTest, PrettySortedWithFinalNewlineAndDirectoriesCreated) {
  TempDir dir;
  const fs::path path = dir.path() / "a" / "b" / "doc.json";
  json::Object inner{{"d", json::Array{}}, {"c", json::Object{}}};
  json::Value value(json::Object{{"b", 1}, {"a", std::move(inner)}});
  ASSERT_TRUE(write_json_file(path, value));
  EXPECT_EQ(read_file(path), "{\n  \"a\": {\n    \"c\": {},\n    \"d\": []\n  },\n  \"b\": 1\n}\n");
  // A shorter text replaces a longer one whole.
  ASSERT_TRUE(write_json_file(path, json::Value(nullptr)));
  EXPECT_EQ(read_file(path), "null\n");
}

// A regular file used as a parent directory makes the write fail; only the message's form is
// checked, with the OS error number in parentheses at its end.
TEST(WriteJsonFileTest, ParentThatIsAFileFails) {
  TempDir dir;
  quor::testing::write_file(dir.path() / "plain", "x");
  auto result = write_json_file(dir.path() / "plain" / "doc.json", json::Value(1));
  ASSERT_FALSE(result);
  EXPECT_TRUE(result.error().message().ends_with(")")) << result.error().message();
  EXPECT_NE(result.error().message().find("(os error "), std::string::npos);
}

// Eight threads write texts of different lengths to one path at once, over twenty-five rounds;
// after each round the file must equal exactly one writer's text, never a mix.
TEST(WriteJsonFileTest, ConcurrentWritersLeaveOneWholeText) {
  TempDir dir;
  const fs::path path = dir.path() / "out.json";
  constexpr int kWriters = 8;
  constexpr int kRounds = 25;
  // Lengths differ, so a shorter text over a longer one would leave a foreign tail.
  std::vector<std::string> texts;
  // Writer i writes (8 - i) * 32 KiB copies of the letter 'a' + i, so writer 0 writes 256 KiB of a
  // and writer 7 writes 32 KiB of h.
  for (int i = 0; i < kWriters; ++i) texts.emplace_back((32 << 10) * (kWriters - i), 'a' + i);
  for (int round = 0; round < kRounds; ++round) {
    std::atomic<int> ready{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < kWriters; ++i) {
      threads.emplace_back([&, i] {
        // Spin barrier: each thread waits until all eight have started, so the writes overlap as
        // closely as possible.
        ready.fetch_add(1);
        while (ready.load() < kWriters) {
        }
        // The string_view overload writes the given text as it is, without JSON formatting.
        EXPECT_TRUE(write_json_file(path, std::string_view(texts[i])));
      });
    }
    for (auto& t : threads) t.join();
    const std::string result = read_file(path);
    const bool whole = std::find(texts.begin(), texts.end(), result) != texts.end();
    // On failure, the first and last bytes show which writers' letters ended up mixed in the file.
    ASSERT_TRUE(whole) << "round " << round << ": size " << result.size() << ", first byte "
                       << result.substr(0, 1) << ", last byte " << result.substr(result.size() - 1);
  }
}

}  // namespace
}  // namespace quor::db
