// The snapshot and event-list routes end to end: the real daemon, HTTP, the database file.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "support/busy_timeout.h"
#include "support/daemon_harness.h"
#include "support/sql_query.h"
#include "support/temp_dir.h"

namespace quor::testing {
namespace {

// Gives where the daemon keeps a target root's database; tests read it directly with SQL.
std::filesystem::path db_of(const std::filesystem::path& root) {
  return root / ".agent" / "state" / "runtime.sqlite3";
}

// Each test gets its own daemon and a 'repo' directory inside the daemon's temporary directory, so
// database files never carry over.
class SnapshotRoutesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = daemon_.dir().path() / "repo";
    std::filesystem::create_directories(root_);
  }
  // The root is URL-encoded so blanks and slashes reach the query parser as given.
  HttpResponse snapshot(const std::string& root) {
    return daemon_.get("/runtime-snapshot?targetRoot=" + url_encode(root));
  }
  HttpResponse events(const std::string& query) {
    return daemon_.get("/execution-events?" + query);
  }
  // Writes a file into the root's .agent/state directory, where these tests place state files for
  // the daemon to import on first contact.
  void put(const std::string& name, const std::string& text) {
    write_file(root_ / ".agent" / "state" / name, text);
  }
  std::optional<std::string> value(const std::string& sql) { return sql_value(db_of(root_), sql); }

  DaemonHarness daemon_;
  std::filesystem::path root_;
};

// Builds the expected JSON of one derived-output row for a newly seeded root: stale, never
// generated, invalidated at the seed time, with its file path under .agent/state. Keys are in
// alphabetical order, as in the daemon's output.
std::string freshness_row(const std::filesystem::path& root, const std::string& name,
                          const std::string& file, const std::string& time) {
  return R"({"freshness":"stale","generatedAt":null,"invalidatedAt":")" + time +
         R"(","lastError":null,"outputName":")" + name + R"(","path":")" +
         (root / ".agent/state" / file).string() + R"(","sourceRevision":null})";
}

TEST_F(SnapshotRoutesTest, NewRootAnswersTheSeededSnapshot) {
  // The database must not exist yet, so the request below is the root's first contact.
  ASSERT_FALSE(std::filesystem::exists(db_of(root_)));
  // Blanks around the root and a trailing "/." are normalised away.
  auto r = snapshot(" " + root_.string() + "/. ");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.header("content-type"), "application/json");
  ASSERT_TRUE(std::filesystem::exists(db_of(root_)));

  // The seed time is read back from the database, so the expected body does not depend on the
  // clock.
  const std::string t = value("SELECT updated_at FROM execution_state").value();
  // Keys in every object are in alphabetical order, and the seven freshness rows are ordered by
  // output name. targetRoot is the normalised path, without the blanks and '/.' that were sent.
  const std::string expected =
      R"({"artifacts":{},"blockedBy":[],"decision":{"currentStepId":"idle","currentStepLabel":"Idle",)"
      R"("currentStepStatus":"pending","decisionSource":"runtime-default","nextAction":null,)"
      R"("nextCommand":null,"readinessDetail":"Repo-local state is loaded and no active execution )"
      R"(is in flight.","readinessLabel":"Ready","readinessTone":"ready","recovery":null,)"
      R"("updatedAt":")" +
      t + R"("},"derivedFreshness":[)" +
      freshness_row(root_, "decision-logic", "decision-logic.json", t) + "," +
      freshness_row(root_, "execution-events", "execution-events.ndjson", t) + "," +
      freshness_row(root_, "execution-plan", "execution-plan.json", t) + "," +
      freshness_row(root_, "execution-state", "execution-state.json", t) + "," +
      freshness_row(root_, "repo-control-snapshot", "repo-control-snapshot.json", t) + "," +
      freshness_row(root_, "runtime-lifecycle", "runtime-lifecycle.json", t) + "," +
      freshness_row(root_, "workflow", "workflow.json", t) +
      R"(],"lastEvent":null,"lastUpdatedAt":")" + t +
      R"(","lifecycle":"idle","nextCommand":null,"operationId":null,"readiness":{"detail":)"
      R"("Repo-local state is loaded and no active execution is in flight.","label":"Ready",)"
      R"("nextCommand":null,"tone":"ready"},"reason":null,"revision":0,"sourceCommand":null,)"
      R"("targetRoot":")" +
      root_.string() + R"(","task":null})";
  EXPECT_EQ(r.body, expected);

  // Seeding writes one revision row (revision 0, kind 'seed', no trigger command,
  // compatibility_dirty 1) and no events.
  EXPECT_EQ(sql_rows(db_of(root_),
                     "SELECT revision, change_kind, trigger_command, "
                     "compatibility_dirty FROM state_revisions"),
            (std::vector<SqlRow>{{"0", "seed", std::nullopt, "1"}}));
  EXPECT_EQ(value("SELECT COUNT(*) FROM execution_events"), "0");

  // A second read answers the same and stores nothing new.
  auto again = snapshot(root_.string());
  ASSERT_EQ(again.status, 200);
  EXPECT_EQ(again.body, expected);
  EXPECT_EQ(value("SELECT COUNT(*) FROM state_revisions"), "1");
}

// HEAD registers the root like GET, so an execution_state row exists, while the response has no
// body.
TEST_F(SnapshotRoutesTest, HeadRegistersWithoutBody) {
  auto r = daemon_.request("HEAD", "/runtime-snapshot?targetRoot=" + url_encode(root_.string()));
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "");
  EXPECT_EQ(value("SELECT COUNT(*) FROM execution_state"), "1");
}

// A state file at revision 5 and an event log with revisions 1 to 3 are imported on the first
// request. The log tolerates CRLF endings and a blank line, and it accepts 'eventType' as well as
// 'type'.
TEST_F(SnapshotRoutesTest, StateFileAndEventLogImportedOnFirstContact) {
  put("execution-state.json",
      R"({"artifactType":"quor-control/execution-state","version":1,"revision":5,)"
      R"("operationId":"op-1","task":"Ship it","sourceCommand":"quor run","lifecycle":"packet-created",)"
      R"("reason":null,"nextCommand":"quor next","blockedBy":null,"lastUpdatedAt":"2026-03-01T09:05:07Z",)"
      R"("artifacts":{"plans":["b"," a "]},"lastEvent":null})"
      "\n");
  put("execution-events.ndjson",
      R"({"revision":1,"operationId":null,"type":"created","lifecycle":"idle","task":null,"sourceCommand":null,"reason":null,"nextCommand":null,"blockedBy":[],"artifacts":{},"recordedAt":"2026-03-01T09:00:01Z"})"
      "\r\n"
      "\r\n"
      R"({"revision":2,"eventType":"queued","lifecycle":"queued","blockedBy":["x","x "],"artifacts":{"Z":["1"],"a":["2"]},"recordedAt":"2026-03-01T09:00:02Z"})"
      "\n"
      R"({"revision":3,"type":"packet","lifecycle":" packet-created ","task":"Ship it","blockedBy":[],"artifacts":{},"recordedAt":"2026-03-01T09:00:03Z","actor":"ignored"})");

  // afterRevision=1 keeps only revisions 2 and 3. blockedBy entries are trimmed and duplicates
  // dropped ('x' and 'x ' give one 'x'), and ' packet-created ' becomes packet_created. The logged
  // actor is replaced by 'legacy-import', and latestRevision comes from the state file rather than
  // the log.
  auto list = events("targetRoot=" + url_encode(root_.string()) + "&afterRevision=1");
  ASSERT_EQ(list.status, 200) << list.body;
  EXPECT_EQ(
      list.body,
      R"({"events":[)"
      R"({"actor":"legacy-import","artifacts":{"Z":["1"],"a":["2"]},"blockedBy":["x"],"eventId":2,)"
      R"("eventType":"queued","lifecycle":"queued","nextCommand":null,"operationId":null,)"
      R"("reason":null,"recordedAt":"2026-03-01T09:00:02Z","revision":2,"sourceCommand":null,"task":null},)"
      R"({"actor":"legacy-import","artifacts":{},"blockedBy":[],"eventId":3,)"
      R"("eventType":"packet","lifecycle":"packet_created","nextCommand":null,"operationId":null,)"
      R"("reason":null,"recordedAt":"2026-03-01T09:00:03Z","revision":3,"sourceCommand":null,)"
      R"("task":"Ship it"}],"latestRevision":5,"targetRoot":")" +
          root_.string() + R"("})");

  // Without afterRevision, the list starts from the first event.
  auto all = events("targetRoot=" + url_encode(root_.string()));
  ASSERT_EQ(all.status, 200);
  EXPECT_NE(all.body.find(R"("eventId":1,)"), std::string::npos) << all.body;

  auto snap = snapshot(root_.string());
  ASSERT_EQ(snap.status, 200) << snap.body;
  // The test checks fragments rather than the whole body. Artifacts keep their order but are
  // trimmed (' a ' becomes 'a'), and a null blockedBy becomes empty. The last event is revision 3,
  // and packet_created maps to step generate_packets.
  for (const std::string fragment :
       {R"("artifacts":{"plans":["b","a"]},"blockedBy":[],)", R"("lifecycle":"packet_created",)",
        R"("lastUpdatedAt":"2026-03-01T09:05:07Z",)", R"("revision":5,"sourceCommand":"quor run",)",
        R"("lastEvent":{"actor":"legacy-import",)", R"("eventId":3,"eventType":"packet",)",
        R"("currentStepId":"generate_packets",)", R"("updatedAt":"2026-03-01T09:05:07Z"},)",
        R"("operationId":"op-1",)"}) {
    EXPECT_NE(snap.body.find(fragment), std::string::npos) << fragment << "\n" << snap.body;
  }
  // The import writes one revision row carrying the state file's revision, its sourceCommand as
  // trigger, and its lastUpdatedAt as time.
  EXPECT_EQ(sql_rows(db_of(root_),
                     "SELECT revision, change_kind, trigger_command, recorded_at "
                     "FROM state_revisions"),
            (std::vector<SqlRow>{{"5", "legacy_import", "quor run", "2026-03-01T09:05:07Z"}}));
}

// With no state file, the plan, lifecycle and workflow files still yield a state at revision 0. A
// blocked plan's lastError supplies blockedBy, reason, nextCommand and the recovery, and the
// lifecycle file's timestamp becomes lastUpdatedAt.
TEST_F(SnapshotRoutesTest, PlanLifecycleAndWorkflowFilesImportedAtRevisionZero) {
  put("execution-plan.json",
      R"({"task":"Fix","state":"blocked","summary":"S","lastError":{"reason":"tests fail","fixCommand":"quor fix"},"steps":[1,2]})");
  put("runtime-lifecycle.json",
      R"({"currentStage":"validating","timestamp":"2026-01-02T03:04:05Z"})");
  put("workflow.json", R"({"status":"running"})");

  auto snap = snapshot(root_.string());
  ASSERT_EQ(snap.status, 200) << snap.body;
  for (
      const std::string fragment :
      {R"("blockedBy":["tests fail"],)", R"("lastEvent":null,)", R"("lifecycle":"blocked",)",
       R"("nextCommand":"quor fix","operationId":null,)", R"("reason":"tests fail","revision":0,)",
       R"("lastUpdatedAt":"2026-01-02T03:04:05Z",)", R"("task":"Fix"})",
       R"("currentStepStatus":"failed",)",
       R"("recovery":{"fixCommand":"quor fix","kind":"blocked","reason":"tests fail","retryCommand":null})"}) {
    EXPECT_NE(snap.body.find(fragment), std::string::npos) << fragment << "\n" << snap.body;
  }
  EXPECT_EQ(sql_rows(db_of(root_),
                     "SELECT revision, change_kind, trigger_command FROM "
                     "state_revisions"),
            (std::vector<SqlRow>{{"0", "legacy_import", std::nullopt}}));
  // These files carry no events, so none are imported.
  EXPECT_EQ(value("SELECT COUNT(*) FROM execution_events"), "0");
}

// Missing or unparsable query fields answer 400 with the parser's text. A root that is blank after
// trimming ('+%20' decodes to two spaces) passes parsing and fails later with a 500. Every refusal
// is plain text.
TEST_F(SnapshotRoutesTest, Refusals) {
  struct Case {
    const char* name;
    std::string target;
    int status;
    std::string body;
  } cases[] = {
      {"no query", "/runtime-snapshot", 400,
       "Failed to deserialize query string: missing field `targetRoot`"},
      {"blank root", "/runtime-snapshot?targetRoot=+%20", 500, "target_root is required"},
      {"events without root", "/execution-events?afterRevision=2", 400,
       "Failed to deserialize query string: missing field `targetRoot`"},
      {"empty afterRevision", "/execution-events?targetRoot=%2Fr&afterRevision=", 400,
       "Failed to deserialize query string: cannot parse integer from empty string"},
      {"blank events root", "/execution-events?targetRoot=", 500, "target_root is required"},
  };
  for (const Case& c : cases) {
    auto r = daemon_.get(c.target);
    EXPECT_EQ(r.status, c.status) << c.name;
    EXPECT_EQ(r.body, c.body) << c.name;
    EXPECT_EQ(r.header("content-type"), "text/plain; charset=utf-8") << c.name;
  }
}

// A state file lacking required fields fails each request with the same 500 naming the file.
// Nothing is stored, so the next request tries the import again instead of finding half-written
// state.
TEST_F(SnapshotRoutesTest, MalformedStateFileFailsEveryRequestAndStoresNoState) {
  put("execution-state.json", R"({"artifactType":"quor-control/execution-state","version":1})");
  for (int attempt = 0; attempt < 2; ++attempt) {
    auto r = snapshot(root_.string());
    EXPECT_EQ(r.status, 500);
    EXPECT_EQ(r.body, "failed to read " + (root_ / ".agent/state/execution-state.json").string());
  }
  EXPECT_EQ(value("SELECT COUNT(*) FROM execution_state"), "0");
  EXPECT_EQ(value("SELECT COUNT(*) FROM derived_outputs"), "0");
}

// Sixteen clients open their connections first and spin until all are connected, so the first
// requests for one new root arrive together.
TEST_F(SnapshotRoutesTest, ConcurrentFirstRequestsSeedOnce) {
  constexpr int kClients = 16;
  std::vector<std::thread> clients;
  std::vector<int> statuses(kClients, 0);
  std::vector<std::string> bodies(kClients);
  std::atomic<int> ready{0};
  for (int i = 0; i < kClients; ++i) {
    clients.emplace_back([&, i] {
      auto conn = daemon_.connect();
      ready.fetch_add(1);
      while (ready.load() < kClients) std::this_thread::yield();
      const auto start = std::chrono::steady_clock::now();
      auto r = conn.request("GET", "/runtime-snapshot?targetRoot=" + url_encode(root_.string()));
      statuses[i] = r.status;
      bodies[i] = r.body;
      // A slow disk may keep the seed's lock through the busy timeout.
      if (r.status == 500 && locked_after_busy_timeout(r.body, start)) statuses[i] = 0;
    });
  }
  for (auto& c : clients) c.join();
  // Status 0 marks a client that lost to the lock. At least one client must succeed, and every
  // other counted client must get 200 with a body identical to the first success.
  const auto first = std::find(statuses.begin(), statuses.end(), 200);
  // bodies[0] is printed as a clue when no request succeeded.
  ASSERT_NE(first, statuses.end()) << bodies[0];
  for (int i = 0; i < kClients; ++i) {
    if (statuses[i] == 0) continue;
    EXPECT_EQ(statuses[i], 200) << "client " << i << ": " << bodies[i];
    EXPECT_EQ(bodies[i], bodies[first - statuses.begin()]) << "client " << i;
  }
  // However many requests raced, seeding happened once: one seed revision, one decision row and
  // one registered target.
  EXPECT_EQ(sql_rows(db_of(root_), "SELECT revision, change_kind FROM state_revisions"),
            (std::vector<SqlRow>{{"0", "seed"}}));
  EXPECT_EQ(value("SELECT COUNT(*) FROM decision_state"), "1");
  EXPECT_EQ(value("SELECT COUNT(*) FROM repo_targets"), "1");
}

}  // namespace
}  // namespace quor::testing
