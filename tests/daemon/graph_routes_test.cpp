/*
 * Drives the daemon's repository-graph routes over HTTP, with a fresh daemon per test whose "repo"
 * directory serves as the target root. Tests post graphs in object or array form, then read
 * snapshots, statuses and query results, comparing whole bodies or exact fragments. Row counts
 * come straight from the runtime database through SqlFile, so the checks cover what was stored and
 * not only what was answered. Refusals are checked for their exact status and message text.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "support/daemon_harness.h"
#include "support/sql_file.h"

namespace quor::testing {
namespace {

// Every test gets its own daemon, so revision and query-log counts start from an empty store.
class GraphRoutesTest : public ::testing::Test {
 protected:
  GraphRoutesTest() {
    root_ = daemon_.dir() / "repo";
    std::filesystem::create_directories(root_);
  }
  std::string root() const { return root_.string(); }
  // Builds a query string with the URL-encoded target root; rest appends further parameters
  // beginning with "&".
  std::string q(const std::string& rest = "") const {
    return "?targetRoot=" + url_encode(root()) + rest;
  }
  // Builds the object form of a persist request. It includes an empty compatibilityArtifacts
  // object, because RefusedInputs shows that leaving it out or setting it to null gets 422.
  std::string body(const std::string& nodes, const std::string& edges = "[]",
                   const std::string& modules = "[]") const {
    return R"({"targetRoot":")" + root() + R"(","sourceKind":"scan","compatibilityArtifacts":{},)" +
           R"("nodes":)" + nodes + R"(,"edges":)" + edges + R"(,"modules":)" + modules + "}";
  }
  // Counts rows in the target's runtime database; it gives an empty string when the query yields
  // no value.
  std::string count(const std::string& table) const {
    return SqlFile(runtime_db_of(root_)).value("SELECT COUNT(*) FROM " + table).value_or("");
  }

  DaemonHarness daemon_;
  std::filesystem::path root_;
};

// The attribute keys are out of order and hold 2.5, so answers can be seen to sort keys while
// keeping numbers. The module node has no path.
constexpr const char* kNodes =
    R"([{"nodeId":"n1","nodeKind":"file","path":"src/a.ts","displayLabel":"a",)"
    R"("attributes":{"z":1,"a":[1,2.5]}},)"
    R"({"nodeId":"module:pkg/core","nodeKind":"module","displayLabel":"core","attributes":null}])";
// The integer weight 1 comes back as 1.0, and the evidence keys b and a come back sorted.
constexpr const char* kEdges =
    R"([{"edgeId":"e1","fromNodeId":"n1","toNodeId":"module:pkg/core","edgeKind":"in",)"
    R"("weight":1,"evidence":{"b":true,"a":null}}])";
constexpr const char* kModules =
    R"([{"moduleId":"pkg/core","displayLabel":"core","attributes":{}}])";

// Posting the same graph to the second path answers the identical body and still leaves one stored
// revision. A later GET answers that same snapshot.
TEST_F(GraphRoutesTest, BothPersistPathsStoreOnceAndAnswerTheSnapshot) {
  auto first = daemon_.post_json("/repo-graph", body(kNodes, kEdges, kModules));
  ASSERT_EQ(first.status, 200) << first.body;
  EXPECT_EQ(first.header("content-type"), "application/json");
  auto second = daemon_.post_json("/repo-graph/build", body(kNodes, kEdges, kModules));
  ASSERT_EQ(second.status, 200) << second.body;
  EXPECT_EQ(second.body, first.body);
  EXPECT_EQ(count("repo_graph_revisions"), "1");
  auto read = daemon_.get("/repo-graph" + q());
  ASSERT_EQ(read.status, 200);
  EXPECT_EQ(read.body, first.body);

  // Keys are sorted at every level, and optional fields that were not sent (language, moduleId,
  // symbol, summary, path) are written as null.
  const std::string& b = first.body;
  EXPECT_TRUE(b.starts_with(
      R"({"edges":[{"edgeId":"e1","edgeKind":"in","evidence":{"a":null,"b":true},)"
      R"("fromNodeId":"n1","toNodeId":"module:pkg/core","weight":1.0}],)"
      R"("modules":[{"attributes":{},"displayLabel":"core","moduleId":"pkg/core","summary":null}],)"
      R"("nodes":[{"attributes":{"a":[1,2.5],"z":1},"displayLabel":"a","language":null,)"
      R"("moduleId":null,"nodeId":"n1","nodeKind":"file","path":"src/a.ts","symbol":null},)"
      R"({"attributes":null,"displayLabel":"core","language":null,"moduleId":null,)"
      R"("nodeId":"module:pkg/core","nodeKind":"module","path":null,"symbol":null}],)"
      R"("status":{"aliasAmbiguityCount":0,"aliasAuthorityKind":)"))
      << b;
  EXPECT_TRUE(b.ends_with(R"("stale":false,"status":"ready","symbolCount":0,"targetRoot":")" +
                          root() + "\"}}"))
      << b;
}

// All three status paths must answer byte-identical bodies, which report the graph as fresh.
TEST_F(GraphRoutesTest, ThreeStatusPathsAnswerTheSameStatus) {
  ASSERT_EQ(daemon_.post_json("/repo-graph", body(kNodes)).status, 200);
  auto a = daemon_.get("/repo-graph-status" + q());
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_TRUE(a.body.starts_with(R"({"aliasAmbiguityCount":0,)")) << a.body;
  EXPECT_NE(a.body.find(R"("freshness":"fresh","generatedAt":")"), std::string::npos) << a.body;
  for (const char* path : {"/repo-graph/status", "/repo-graph/revision"}) {
    auto r = daemon_.get(path + q());
    EXPECT_EQ(r.status, 200) << path;
    EXPECT_EQ(r.body, a.body) << path;
  }
}

// moduleId "pkg%2Fcore" decodes to pkg/core and resolves by canonical id with score 100; edge e1
// shows up as incoming.
TEST_F(GraphRoutesTest, QueriesAnswerTheNodeResult) {
  ASSERT_EQ(daemon_.post_json("/repo-graph", body(kNodes, kEdges, kModules)).status, 200);
  auto r = daemon_.get("/repo-graph/module" + q("&moduleId=pkg%2Fcore"));
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_TRUE(r.body.starts_with(
      R"({"incoming":[{"edgeId":"e1","edgeKind":"in","evidence":{"a":null,"b":true},)"
      R"("fromNodeId":"n1","toNodeId":"module:pkg/core","weight":1.0}],"matches":[{)"))
      << r.body;
  EXPECT_NE(r.body.find(R"("outgoing":[],"queryResolution":{"candidates":["pkg/core"],)"
                        R"("queriedValue":"pkg/core","reasons":["resolved via canonical-id"],)"
                        R"("resolution":"canonical-id","resolvedModuleId":"pkg/core",)"
                        R"("resolvedNodeId":"module:pkg/core","score":100},"status":{)"),
            std::string::npos)
      << r.body;

  // An empty nodeId makes each of these five paths answer an empty result, with null node and null
  // resolution.
  for (const char* path : {"/repo-graph/node", "/repo-graph/file", "/repo-graph/symbol",
                           "/repo-graph/neighbors", "/repo-graph/impact"}) {
    auto only_root = daemon_.get(path + q("&nodeId="));
    ASSERT_EQ(only_root.status, 200) << path;
    EXPECT_TRUE(only_root.body.starts_with(
        R"({"incoming":[],"matches":[],"node":null,"outgoing":[],"queryResolution":null,)"))
        << path << ": " << only_root.body;
  }
  // Six rows are one module query plus the five empty ones, so even queries that match nothing are
  // logged.
  EXPECT_EQ(count("repo_graph_query_log"), "6");
}

// Both module ids end in "core", so the alias "core" is ambiguous. The answer is a plain-text 500
// listing the candidates in order.
TEST_F(GraphRoutesTest, AmbiguousModuleAnswers500) {
  ASSERT_EQ(daemon_
                .post_json("/repo-graph",
                           body("[]", "[]",
                                R"([{"moduleId":"a/core","displayLabel":"a","attributes":null},)"
                                R"({"moduleId":"b/core","displayLabel":"b","attributes":null}])"))
                .status,
            200);
  auto r = daemon_.get("/repo-graph/module" + q("&moduleId=core"));
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.header("content-type"), "text/plain; charset=utf-8");
  EXPECT_EQ(r.body, R"(ambiguous module alias "core"; candidates: a/core, b/core)");
}

TEST_F(GraphRoutesTest, RefusedInputs) {
  const std::string kDeserialize = "Failed to deserialize the JSON body into the target type: ";
  const std::string r = root();
  struct Case {
    const char* name;
    std::string body;
    std::string message;  // without the position
    size_t column;        // on line 1
  };
  const std::string no_artifacts =
      R"({"targetRoot":")" + r + R"(","sourceKind":"x","nodes":[],"edges":[],"modules":[]})";
  const std::string null_artifacts = R"({"targetRoot":")" + r +
                                     R"(","sourceKind":"x","compatibilityArtifacts":null,)"
                                     R"("nodes":[],"edges":[],"modules":[]})";
  const std::string short4 = R"([")" + r + R"(","x",null,null])";
  const std::string short10 = R"([")" + r + R"(","x",null,null,null,null,null,{},[],[]])";
  const std::string second_node =
      body(R"([{"nodeId":"a","nodeKind":"f","displayLabel":"A","attributes":1},)"
           R"({"nodeId":"b","nodeKind":"f","attributes":null}])");
  const std::string bad_weight =
      body("[]", R"([{"edgeId":"e","fromNodeId":"a","toNodeId":"b","edgeKind":"k","weight":"1",)"
                 R"("evidence":null}])");
  const Case cases[] = {
      {"no compatibilityArtifacts", no_artifacts, "missing field `compatibilityArtifacts`",
       no_artifacts.size()},
      {"null compatibilityArtifacts", null_artifacts,
       "compatibilityArtifacts: invalid type: null, expected struct "
       "RepoGraphCompatibilityArtifacts",
       null_artifacts.find("null") + 4},
      {"array form ending after sourceRevision", short4,
       "invalid length 5, expected struct PersistRepoGraphRequest with 11 elements", short4.size()},
      {"array form without modules", short10,
       "invalid length 10, expected struct PersistRepoGraphRequest with 11 elements",
       short10.size()},
      {"second node without displayLabel", second_node, "nodes[1]: missing field `displayLabel`",
       second_node.find("null}]") + 5},
      {"weight as a string", bad_weight,
       "edges[0].weight: invalid type: string \"1\", expected f64", bad_weight.find(R"("1")") + 3},
  };
  for (const auto& c : cases) {
    auto res = daemon_.post_json("/repo-graph", c.body);
    EXPECT_EQ(res.status, 422) << c.name;
    EXPECT_EQ(res.body, kDeserialize + c.message + " at line 1 column " + std::to_string(c.column))
        << c.name;
  }
  // An extra "graph" field is accepted, and so is the eleven-element array form. Each of these
  // persists adds a revision, making two.
  auto graph_kinds = daemon_.post_json(
      "/repo-graph", R"({"targetRoot":")" + r +
                         R"(","sourceKind":"x","graph":null,"compatibilityArtifacts":{},)"
                         R"("nodes":[],"edges":[],"modules":[]})");
  EXPECT_EQ(graph_kinds.status, 200) << graph_kinds.body;
  auto array_form = daemon_.post_json(
      "/repo-graph/build", R"([")" + r + R"(","x",null,null,{"any":[1]},null,"h",{},[],[],[]])");
  EXPECT_EQ(array_form.status, 200) << array_form.body;
  EXPECT_EQ(count("repo_graph_revisions"), "2");

  // Query-string errors answer 400. Both a missing targetRoot and a repeated parameter are
  // refused.
  auto no_root = daemon_.get("/repo-graph/node?nodeId=x");
  EXPECT_EQ(no_root.status, 400);
  EXPECT_EQ(no_root.body, "Failed to deserialize query string: missing field `targetRoot`");
  auto twice = daemon_.get("/repo-graph/file" + q("&path=a&path=b"));
  EXPECT_EQ(twice.status, 400);
  EXPECT_EQ(twice.body, "Failed to deserialize query string: duplicate field `path`");
  // "+" decodes to a space, so the root is blank. That passes query parsing but fails later with a
  // 500.
  auto blank = daemon_.get("/repo-graph-status?targetRoot=+");
  EXPECT_EQ(blank.status, 500);
  EXPECT_EQ(blank.body, "target_root is required");
  // The Allow header shows this path also takes POST.
  auto put = daemon_.request("PUT", "/repo-graph");
  EXPECT_EQ(put.status, 405);
  EXPECT_EQ(put.header("allow"), "GET,HEAD,POST");
}

// Two edges with the same id in one graph violate the edge table's unique key. The answer is
// SQLite's message as a 500, and the store keeps revision 1 with no new row.
TEST_F(GraphRoutesTest, FailedPersistAnswers500AndKeepsTheLatestRevision) {
  ASSERT_EQ(daemon_.post_json("/repo-graph", body(kNodes)).status, 200);
  auto dup = daemon_.post_json(
      "/repo-graph",
      body("[]", R"([{"edgeId":"e","fromNodeId":"a","toNodeId":"b","edgeKind":"k","evidence":1},)"
                 R"({"edgeId":"e","fromNodeId":"b","toNodeId":"a","edgeKind":"k","evidence":2}])"));
  EXPECT_EQ(dup.status, 500);
  EXPECT_EQ(dup.body,
            "UNIQUE constraint failed: repo_graph_edges.graph_revision, repo_graph_edges.edge_id");
  auto status = daemon_.get("/repo-graph/status" + q());
  EXPECT_NE(status.body.find(R"("graphRevision":1,)"), std::string::npos) << status.body;
  EXPECT_EQ(count("repo_graph_revisions"), "1");
}

}  // namespace
}  // namespace quor::testing
