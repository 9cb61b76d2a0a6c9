// End to end: the open and transition routes of the real daemon.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "models/json_record.h"
#include "models/json_value.h"
#include "support/daemon_harness.h"
#include "support/sql_file.h"
#include "support/state_digest.h"

namespace quor::testing {
namespace {

// Exact text the daemon answers when two writers try to store an event for the same target and
// revision. The parallel test compares whole bodies with it, so a change in the wording moves such
// refusals into the unexpected list.
constexpr const char* kUniqueClash =
    "UNIQUE constraint failed: execution_events.target_id, execution_events.revision";

// Parses a response body into a generic JSON value. On a parse error it records a non-fatal
// failure with the body and the error, then returns a default value, so the caller keeps running
// and later lookups find nothing.
json::Value parse(const std::string& body) {
  auto v = json::read_stored<json::Value>(body);
  if (!v) {
    ADD_FAILURE() << body << ": " << v.error().to_string();
    return {};
  }
  return *v;
}

// Answers the top-level integer "revision" of a body. It answers -1 when the body does not parse,
// lacks the key or holds a non-integer there, so a bad body fails every comparison with a stored
// revision.
int64_t revision_of(const std::string& body) {
  const json::Value v = parse(body);
  const json::Value* r = v.find("revision");
  return r && r->is_integer() ? r->as_int() : -1;
}

// The root is sent padded with spaces and with a "/sub/.." tail, and the answer must carry the
// plain root. Only the start and end of the body are compared: updatedAt sits between them and
// holds the current time. The keys appear in byte order.
TEST(TransitionRoutesTest, OpenTargetAnswersTheSortedSnapshot) {
  DaemonHarness d;
  const auto root = d.dir().path() / "repo";
  std::filesystem::create_directories(root / "sub");
  const auto r = d.post_json(
      "/open-target", R"({"targetRoot":)" + quoted_json(" " + root.string() + "/sub/.. ") + "}");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.header("content-type"), "application/json");
  EXPECT_TRUE(r.body.starts_with(
      R"({"artifacts":{},"blockedBy":[],"decision":{"currentStepId":"idle",)"
      R"("currentStepLabel":"Idle","currentStepStatus":"pending",)"
      R"("decisionSource":"runtime-default","nextAction":null,"nextCommand":null,)"
      R"("readinessDetail":"Repo-local state is loaded and no active execution is in flight.",)"
      R"("readinessLabel":"Ready","readinessTone":"ready","recovery":null,"updatedAt":")"))
      << r.body;
  EXPECT_TRUE(r.body.ends_with(R"(,"revision":0,"sourceCommand":null,"targetRoot":)" +
                               quoted_json(root.string()) + R"(,"task":null})"))
      << r.body;
  // Opening a target also writes the execution-state and execution-events files under
  // .agent/state.
  EXPECT_TRUE(std::filesystem::exists(root / ".agent" / "state" / "execution-state.json"));
  EXPECT_TRUE(std::filesystem::exists(root / ".agent" / "state" / "execution-events.ndjson"));
}

// One refused request: the route, the raw body, the expected status, and the prefix the plain-text
// answer must start with.
struct RefusalCase {
  const char* name;
  const char* path;
  const char* body;
  int status;
  const char* prefix;  // the body starts with it
};

// Bodies that fail deserialisation get 422, and only the prefix is checked because the field
// detail after it varies. This includes the hyphenated lifecycle spelling, which the route does
// not accept. A blank root passes deserialisation and fails later with 500, and then the whole
// body must equal the message.
TEST(TransitionRoutesTest, RefusalsAndStoreFailures) {
  const RefusalCase cases[] = {
      {"open with a numeric root", "/open-target", R"({"targetRoot":5})", 422,
       "Failed to deserialize the JSON body into the target type: targetRoot: "},
      {"transition without a root", "/transition-execution-state", R"({})", 422,
       "Failed to deserialize the JSON body into the target type: missing field `targetRoot`"},
      {"transition with the file spelling of a lifecycle", "/transition-execution-state",
       R"({"targetRoot":"/x","eventType":"e","lifecycle":"packet-created"})", 422,
       "Failed to deserialize the JSON body into the target type: lifecycle: "},
      {"open with a blank root", "/open-target", R"({"targetRoot":"  "})", 500,
       "target_root is required"},
      {"transition with a blank root", "/transition-execution-state",
       R"({"targetRoot":" ","eventType":"e","lifecycle":"idle"})", 500, "target_root is required"},
  };
  DaemonHarness d;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto r = d.post_json(c.path, c.body);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.header("content-type"), "text/plain; charset=utf-8");
    EXPECT_TRUE(r.body.starts_with(c.prefix)) << r.body;
    // For 500 answers the prefix is the complete message, so nothing may follow it.
    if (c.status == 500) {
      EXPECT_EQ(r.body, c.prefix);
    }
  }
}

// Writers that read the same revision: one commits, the others roll back with
// SQLite's uniqueness message; the history has neither gap nor duplicate.
TEST(TransitionRoutesTest, ParallelTransitionsOfOneTarget) {
  // 12 clients times 6 rounds make 72 requests, each with its own actor name. The actor column of
  // each stored event therefore names the request that wrote it.
  constexpr int kClients = 12;
  constexpr int kRounds = 6;
  DaemonHarness d;
  const auto root = d.dir().path() / "repo";
  std::filesystem::create_directories(root);
  // The target is opened first, so every transition races on an existing state that starts at
  // revision 0.
  ASSERT_EQ(
      d.post_json("/open-target", R"({"targetRoot":)" + quoted_json(root.string()) + "}").status,
      200);

  // mu guards the four result collections that every client thread writes.
  std::mutex mu;
  std::map<std::string, int64_t> committed;  // actor -> answered revision
  // Lost the revision race, or the write lock past the busy timeout: nothing stored.
  std::set<std::string> refused;
  // The database locked past the busy timeout, before the commit or after one that stands
  // (the outputs' writes come after it): stored once or not at all.
  std::set<std::string> locked;
  // Answers that match no known outcome, kept as text for the failure message.
  std::vector<std::string> unexpected;
  std::vector<std::thread> clients;
  for (int i = 0; i < kClients; ++i) {
    // Each thread captures i by value and the rest by reference. The lock is taken only after the
    // request returns, so the requests themselves overlap while the bookkeeping runs one thread at
    // a time.
    clients.emplace_back([&, i] {
      for (int j = 0; j < kRounds; ++j) {
        const std::string actor = "client-" + std::to_string(i) + "-" + std::to_string(j);
        const auto r = d.post_json("/transition-execution-state",
                                   R"({"targetRoot":)" + quoted_json(root.string()) +
                                       R"(,"eventType":"step","lifecycle":"running","actor":)" +
                                       quoted_json(actor) + "}");
        std::lock_guard lock(mu);
        // Outcomes are sorted by exact status and body. Only 200, the uniqueness clash, the failed
        // transaction start and the lock error are accepted.
        if (r.status == 200) {
          committed[actor] = revision_of(r.body);
        } else if (r.status == 500 && (r.body == kUniqueClash ||
                                       r.body == "failed to start execution-state transaction")) {
          refused.insert(actor);
        } else if (r.status == 500 && r.body == "database is locked") {
          locked.insert(actor);
        } else {
          unexpected.push_back(actor + ": " + std::to_string(r.status) + " " + r.body);
        }
      }
    });
  }
  for (auto& t : clients) t.join();
  EXPECT_TRUE(unexpected.empty()) << unexpected.front();
  // At least one transition must commit, otherwise the checks below would pass on an empty
  // history.
  ASSERT_FALSE(committed.empty());

  SqlFile sql(runtime_db_of(root));
  // Revisions read in order must run 1, 2, 3 and so on. recorded maps each actor to the revision
  // its event was stored at.
  const auto events = sql.rows("SELECT revision, actor FROM execution_events ORDER BY revision");
  std::map<std::string, int64_t> recorded;
  for (size_t k = 0; k < events.size(); ++k) {
    // Example: with three events the revisions must read "1", "2", "3". A "3" at index 1 shows a
    // gap, and a repeated "2" shows a duplicate.
    EXPECT_EQ(events[k][0], std::to_string(k + 1)) << "gap or duplicate at " << k;
    EXPECT_TRUE(recorded.emplace(*events[k][1], std::stoll(*events[k][0])).second)
        << *events[k][1] << " stored twice";
  }
  // Each committed answer must have its event stored. The answered revision may be later than the
  // stored one, because the answer is read after other writers commit. No answer can exceed the
  // event count, which is the highest revision.
  for (const auto& [actor, answered] : committed) {
    SCOPED_TRACE(actor);
    ASSERT_TRUE(recorded.contains(actor));
    // The answer is read after the commit: its own revision or a later one.
    EXPECT_GE(answered, recorded[actor]);
    EXPECT_LE(answered, static_cast<int64_t>(events.size()));
  }
  // A refused request must leave no event behind.
  for (const auto& actor : refused) EXPECT_FALSE(recorded.contains(actor)) << actor;
  // Each stored event must belong to a request that got 200 or hit the lock error. The lock error
  // is the only failing answer that may still have committed.
  for (const auto& [actor, revision] : recorded) {
    EXPECT_TRUE(committed.contains(actor) || locked.contains(actor))
        << actor << " stored at " << revision << " without an answer that allows it";
  }
  // The state revision equals the event count n. state_revisions and decision_state each end at n
  // and hold n+1 rows, as one row for every revision from 0 to n would give. For example, 40
  // events give "40" and "40:41".
  const std::string n = std::to_string(events.size());
  EXPECT_EQ(sql.value("SELECT revision FROM execution_state"), n);
  EXPECT_EQ(sql.value("SELECT max(revision) || ':' || count(*) FROM state_revisions"),
            n + ":" + std::to_string(events.size() + 1));
  EXPECT_EQ(sql.value("SELECT max(revision) || ':' || count(*) FROM decision_state"),
            n + ":" + std::to_string(events.size() + 1));
}

// A transition whose database write commits but whose file output fails still answers 500. The
// stored revision stays advanced and both outputs stay marked stale.
TEST(TransitionRoutesTest, FailedMaterialisationAfterCommit) {
  DaemonHarness d;
  const auto root = d.dir().path() / "repo";
  std::filesystem::create_directories(root);
  // The same snapshot request first bootstraps the target and later reads back its revision.
  const std::string snapshot_path = "/runtime-snapshot?targetRoot=" + url_encode(root.string());
  // Bootstrapped first: the import would otherwise trip over the directory below.
  ASSERT_EQ(d.get(snapshot_path).status, 200);
  // A directory where the execution-state file belongs makes its write fail.
  std::filesystem::create_directories(root / ".agent" / "state" / "execution-state.json");
  const auto r =
      d.post_json("/transition-execution-state", R"({"targetRoot":)" + quoted_json(root.string()) +
                                                     R"(,"eventType":"e","lifecycle":"running"})");
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.header("content-type"), "text/plain; charset=utf-8");
  // The error text comes from the file system, so only its presence is checked.
  EXPECT_FALSE(r.body.empty());

  const auto s = d.get(snapshot_path);
  ASSERT_EQ(s.status, 200) << s.body;
  const json::Value v = parse(s.body);
  // The transition stands despite the 500: the snapshot reports revision 1, and exactly one event
  // row exists.
  EXPECT_EQ(v.find("revision") ? v.find("revision")->as_int() : -1, 1);
  SqlFile sql(runtime_db_of(root));
  EXPECT_EQ(sql.value("SELECT count(*) FROM execution_events"), "1");
  // The failing output keeps its stale mark; the one after it was never reached.
  EXPECT_EQ(sql.value("SELECT group_concat(output_name || ':' || freshness) FROM "
                      "(SELECT * FROM derived_outputs WHERE output_name IN ('execution-state', "
                      "'execution-events') "
                      "ORDER BY output_name)"),
            "execution-events:stale,execution-state:stale");
}

}  // namespace
}  // namespace quor::testing
