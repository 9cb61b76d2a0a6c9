/*
 * Exercises query_repo_graph and its per-kind wrappers over a small persisted graph. Each query
 * resolves one of its fields, chosen by the query kind, into matching nodes, then answers the
 * first match with its one-hop incoming and outgoing edges, capped at 80 each way. Module lookups
 * go through alias probes that carry fixed confidence scores and fail when the top score is
 * shared. Every successful query against an existing graph adds a row to repo_graph_query_log. A
 * last test checks that each SQL statement used here searches through an index.
 */
#include "graph/query.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "graph/fixtures.h"
#include "graph/persist.h"
#include "graph/rows.h"
#include "graph/status.h"
#include "models/json_record.h"
#include "models/json_writer.h"
#include "store/schema.h"

namespace quor::db {
namespace {

using quor::testing::graph_edge;
using quor::testing::graph_module;
using quor::testing::graph_node;
using quor::testing::GraphTarget;
using quor::testing::ids;
using quor::testing::OptText;
using quor::testing::write_file;

// An absent resolution is written as the text "null" so it can be compared like the JSON form.
std::string resolution_text(const RepoGraphNodeResult& r) {
  return r.query_resolution ? json::write(json::to_value(*r.query_resolution)) : "null";
}

class GraphQueryTest : public ::testing::Test {
 protected:
  // d1 and d2 share one path so a path lookup returns two matches. Four edges enter f1 under kinds
  // "a" and "B" with mixed weights to exercise edge ordering.
  void SetUp() override {
    auto persisted = persist_repo_graph(t_.request(
        {
            graph_node("module:pkg/core", "module", {}, {}, {}, "pkg/core"),
            graph_node("f1", "file", "src/main.ts", "pkg/core", "main", "main.ts"),
            graph_node("s1", "symbol", "src/run.ts", {}, "run", "run"),
            graph_node("d1", "file", "src/dup.ts", {}, {}, "b"),
            graph_node("d2", "dir", "src/dup.ts", {}, {}, "a"),
        },
        {
            graph_edge("i1", "s1", "f1", "a", 1.0),
            graph_edge("i2", "d1", "f1", "a", 3.0),
            graph_edge("i3", "d2", "f1", "a"),
            graph_edge("i4", "s1", "f1", "B", 0.5),
            graph_edge("o1", "f1", "s1", "calls", 1.0),
            graph_edge("x", "s1", "d1", "calls", 1.0),
        },
        {graph_module("pkg/core"), graph_module("x/corelib")}));
    ASSERT_TRUE(persisted) << persisted.error().message();
  }

  // Each row reads as revision|kind|value; the timestamp is checked only for its 20-character
  // length.
  std::vector<std::string> log_rows() const {
    std::vector<std::string> out;
    for (const auto& r : t_.rows("SELECT graph_revision, query_kind, query_value, created_at "
                                 "FROM repo_graph_query_log ORDER BY id")) {
      out.push_back(*r[0] + "|" + *r[1] + "|" + *r[2]);
      EXPECT_EQ(r[3]->size(), 20u);
    }
    return out;
  }

  GraphTarget t_;
};

// A non-blank node id wins whatever the kind and is compared untrimmed. Otherwise the kind sets
// the order: file and node try path first, module and impact try module, symbol tries symbol.
// Blank fields are skipped, and nothing usable gives a null resolution.
TEST_F(GraphQueryTest, ResolutionRules) {
  struct Case {
    const char* name;
    const char* kind;
    OptText node_id, path, module, symbol;
    const char* resolution;  // "resolution:queriedValue", or "null"
    const char* matches;
    const char* logged;
  };
  // clang-format off
  const Case cases[] = {
      {"node id first", "symbol", "f1", "src/run.ts", "pkg/core", "run", "exact-node:f1", "f1", "f1"},
      {"unknown node id", "node", "nope", {}, {}, {}, "exact-node:nope", "", "nope"},
      {"blank node id falls through", "node", "  ", "src/main.ts", {}, {}, "exact-path:src/main.ts", "f1", "  "},
      {"node id compared untrimmed", "node", "f1 ", {}, {}, {}, "exact-node:f1 ", "", "f1 "},
      {"file kind: path before module", "file", {}, "src/run.ts", "pkg/core", {}, "exact-path:src/run.ts", "s1", "src/run.ts"},
      {"module kind: module before path", "module", {}, "src/run.ts", "pkg/core", {}, "canonical-id:pkg/core", "module:pkg/core", "src/run.ts"},
      {"symbol kind: symbol before path", "symbol", {}, "src/main.ts", {}, "run", "exact-symbol:run", "s1", "src/main.ts"},
      {"node kind: path before symbol", "node", {}, "src/main.ts", {}, "run", "exact-path:src/main.ts", "f1", "src/main.ts"},
      {"symbol kind with a blank symbol", "symbol", {}, "src/run.ts", {}, " ", "exact-path:src/run.ts", "s1", "src/run.ts"},
      {"impact kind: module before symbol", "impact", {}, {}, "pkg/core", "run", "canonical-id:pkg/core", "module:pkg/core", "pkg/core"},
      {"symbol alone", "neighbors", {}, {}, {}, "main", "exact-symbol:main", "f1", "main"},
      {"path with two nodes", "file", {}, "src/dup.ts", {}, {}, "exact-path:src/dup.ts", "d2,d1", "src/dup.ts"},
      {"nothing present", "node", {}, {}, {}, {}, "null", "", ""},
      {"only blanks present", "module", "", {}, "\t", " ", "null", "", ""},
  };
  // clang-format on
  for (const auto& c : cases) {
    auto r = query_repo_graph(t_.query(c.node_id, c.path, c.module, c.symbol), c.kind);
    ASSERT_TRUE(r) << c.name << ": " << r.error().message();
    std::string got = r->query_resolution ? r->query_resolution->resolution + ":" +
                                                r->query_resolution->queried_value
                                          : "null";
    EXPECT_EQ(got, c.resolution) << c.name;
    EXPECT_EQ(ids(r->matches), c.matches) << c.name;
    // The answered node is the first match, or none when there are no matches.
    EXPECT_EQ(r->node ? r->node->node_id : "", ids(r->matches).substr(0, ids(r->matches).find(',')))
        << c.name;
    // The logged value is the first field present in the order node id, path, module, symbol,
    // blank or not and whatever the kind, so "only blanks present" logs the empty node id.
    auto logged = t_.value(
        "SELECT query_kind || '|' || query_value FROM repo_graph_query_log "
        "ORDER BY id DESC LIMIT 1");
    EXPECT_EQ(logged, std::string(c.kind) + "|" + c.logged) << c.name;
  }
  // One row per case, including those that resolved to nothing.
  EXPECT_EQ(t_.value("SELECT COUNT(*) FROM repo_graph_query_log"), "14");
}

TEST_F(GraphQueryTest, ExactResolutions) {
  struct Case {
    const char* name;
    RepoGraphQuery query;
    const char* text;
  };
  // Exact resolutions score 100 with no candidates. Only the exact-node case fills resolvedNodeId,
  // even though node s1 has the symbol "run".
  const Case cases[] = {
      {"node", t_.query("f1"),
       R"({"candidates":[],"queriedValue":"f1","reasons":["exact canonical node id"],)"
       R"("resolution":"exact-node","resolvedModuleId":null,"resolvedNodeId":"f1","score":100})"},
      {"path", t_.query({}, "src/none.ts"),
       R"({"candidates":[],"queriedValue":"src/none.ts","reasons":["exact file path alias"],)"
       R"("resolution":"exact-path","resolvedModuleId":null,"resolvedNodeId":null,"score":100})"},
      {"symbol", t_.query({}, {}, {}, "run"),
       R"({"candidates":[],"queriedValue":"run","reasons":["exact symbol alias"],)"
       R"("resolution":"exact-symbol","resolvedModuleId":null,"resolvedNodeId":null,"score":100})"},
  };
  for (const auto& c : cases) {
    auto r = query_repo_graph_symbol(c.query);
    ASSERT_TRUE(r) << c.name;
    EXPECT_EQ(resolution_text(*r), c.text) << c.name;
  }
}

TEST_F(GraphQueryTest, FirstMatchIsAnsweredWithItsOneHopEdges) {
  // Kind "B" sorts before "a" because uppercase comes first in byte order; within "a", i2 (3.0)
  // precedes i1 (1.0), and the unweighted i3 comes last.
  auto r = query_repo_graph_impact(t_.query("f1"));
  ASSERT_TRUE(r) << r.error().message();
  ASSERT_TRUE(r->node);
  EXPECT_EQ(r->node->node_id, "f1");
  EXPECT_EQ(r->node->path, "src/main.ts");
  // By edge kind, then descending weight; unweighted last within its kind.
  EXPECT_EQ(ids(r->incoming), "i4,i2,i1,i3");
  EXPECT_EQ(ids(r->outgoing), "o1");
  EXPECT_TRUE(r->status.ready);
  EXPECT_EQ(r->status.graph_revision, 1);
}

// An unknown id still succeeds, but with no node and no edges.
TEST_F(GraphQueryTest, NoMatchAnswersNoEdges) {
  auto r = query_repo_graph_node(t_.query("nope"));
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->node);
  EXPECT_TRUE(r->incoming.empty());
  EXPECT_TRUE(r->outgoing.empty());
}

TEST_F(GraphQueryTest, QueryLogRows) {
  ASSERT_TRUE(query_repo_graph_node(t_.query("f1")));
  ASSERT_TRUE(query_repo_graph_file(t_.query({}, "src/x.ts", "m")));
  ASSERT_TRUE(query_repo_graph_module(t_.query({}, {}, "zzz")));
  ASSERT_TRUE(query_repo_graph_symbol(t_.query({}, {}, {}, "run")));
  ASSERT_TRUE(query_repo_graph_neighbors(t_.query()));
  // A node id of a single space is logged as it stands under impact.
  ASSERT_TRUE(query_repo_graph_impact(t_.query(" ", {}, {}, "run")));
  EXPECT_EQ(log_rows(), (std::vector<std::string>{"1|node|f1", "1|file|src/x.ts", "1|module|zzz",
                                                  "1|symbol|run", "1|neighbors|", "1|impact| "}));
}

// With no graph stored, the status is "missing" and no log row is written.
TEST(GraphQuery, TargetWithoutGraphAnswersMissingAndLogsNothing) {
  GraphTarget t;
  auto r = query_repo_graph_node(t.query("f1"));
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->status.status, "missing");
  EXPECT_FALSE(r->query_resolution);
  EXPECT_FALSE(r->node);
  EXPECT_TRUE(r->matches.empty());
  EXPECT_EQ(t.value("SELECT COUNT(*) FROM repo_graph_query_log"), "0");
}

TEST(GraphQuery, BlankRootIsRefused) {
  GraphTarget t;
  RepoGraphQuery q;
  q.target_root = "";
  auto r = query_repo_graph_node(q);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "target_root is required");
}

// Weights 0 to 84 in each direction; the cap keeps the 80 heaviest, so in84 comes first and in5
// last, and weights 0 to 4 are dropped.
TEST(GraphQuery, MoreThanEightyEdgesEachWay) {
  GraphTarget t;
  std::vector<RepoGraphEdge> edges;
  for (int i = 0; i < 85; ++i) {
    edges.push_back(graph_edge("in" + std::to_string(i), "x", "n", "k", double(i)));
    edges.push_back(graph_edge("out" + std::to_string(i), "n", "x", "k", double(i)));
  }
  ASSERT_TRUE(persist_repo_graph(t.request({graph_node("n")}, edges)));
  auto r = query_repo_graph_node(t.query("n"));
  ASSERT_TRUE(r);
  ASSERT_EQ(r->incoming.size(), 80u);
  ASSERT_EQ(r->outgoing.size(), 80u);
  EXPECT_EQ(r->incoming.front().edge_id, "in84");
  EXPECT_EQ(r->incoming.back().edge_id, "in5");
  EXPECT_EQ(r->outgoing.back().edge_id, "out5");
}

class ModuleResolutionTest : public ::testing::Test {
 protected:
  void persist(std::vector<RepoGraphModule> modules, std::vector<RepoGraphNode> nodes = {}) {
    auto persisted = persist_repo_graph(t_.request(std::move(nodes), {}, std::move(modules)));
    ASSERT_TRUE(persisted) << persisted.error().message();
  }
  // Puts the text in the module field only, so resolution goes through the module alias probes.
  Result<RepoGraphNodeResult> module_query(const std::string& text) {
    return query_repo_graph_module(t_.query({}, {}, text));
  }
  GraphTarget t_;
};

TEST_F(ModuleResolutionTest, Probes) {
  // The explicit alias file maps "core-lib" onto pkg/core.
  write_file(t_.root() / ".agent/context/graph-aliases.json",
             R"({"modules":{"core-lib":"pkg/core"}})");
  persist({graph_module("pkg/core"), graph_module("x/corelib"), graph_module("lib/util")},
          {graph_node("module:pkg/core", "module"), graph_node("c", "file", "src/Corel.ts"),
           graph_node("u", "file", "src/Util.ts")});
  struct Case {
    const char* query;
    const char* text;
    const char* matches;
  };
  // Scores run canonical-id 100, explicit 92, basename 90, normalized 80, path-segment 70, and
  // unresolved 0. An unresolved query lists every module id in sorted order. Matches stay empty
  // whenever the resolved node, such as module:x/corelib, was never stored.
  const Case cases[] = {
      {"pkg/core",
       R"({"candidates":["pkg/core"],"queriedValue":"pkg/core","reasons":["resolved via )"
       R"(canonical-id"],"resolution":"canonical-id","resolvedModuleId":"pkg/core",)"
       R"("resolvedNodeId":"module:pkg/core","score":100})",
       "module:pkg/core"},
      {"core-lib",
       R"({"candidates":["pkg/core"],"queriedValue":"core-lib","reasons":["resolved via )"
       R"(explicit"],"resolution":"explicit","resolvedModuleId":"pkg/core",)"
       R"("resolvedNodeId":"module:pkg/core","score":92})",
       "module:pkg/core"},
      {"corelib",
       R"({"candidates":["x/corelib"],"queriedValue":"corelib","reasons":["resolved via )"
       R"(basename"],"resolution":"basename","resolvedModuleId":"x/corelib",)"
       R"("resolvedNodeId":"module:x/corelib","score":90})",
       ""},
      {" Core_Lib ",
       R"({"candidates":["x/corelib"],"queriedValue":" Core_Lib ","reasons":["resolved via )"
       R"(normalized"],"resolution":"normalized","resolvedModuleId":"x/corelib",)"
       R"("resolvedNodeId":"module:x/corelib","score":80})",
       ""},
      {"lib",
       R"({"candidates":["lib/util"],"queriedValue":"lib","reasons":["resolved via )"
       R"(path-segment"],"resolution":"path-segment","resolvedModuleId":"lib/util",)"
       R"("resolvedNodeId":"module:lib/util","score":70})",
       ""},
      // Prefix probe: the module's alias (80) tops the node's (50), which has no module.
      {"corel",
       R"({"candidates":["x/corelib",""],"queriedValue":"corel","reasons":["resolved via )"
       R"(normalized"],"resolution":"normalized","resolvedModuleId":"x/corelib",)"
       R"("resolvedNodeId":"module:x/corelib","score":80})",
       ""},
      // Contains probe on the normalized form.
      {"RELI",
       R"({"candidates":["x/corelib"],"queriedValue":"RELI","reasons":["resolved via )"
       R"(normalized"],"resolution":"normalized","resolvedModuleId":"x/corelib",)"
       R"("resolvedNodeId":"module:x/corelib","score":80})",
       ""},
      {"zzz",
       R"({"candidates":["lib/util","pkg/core","x/corelib"],"queriedValue":"zzz",)"
       R"("reasons":["no module alias matched"],"resolution":"unresolved",)"
       R"("resolvedModuleId":null,"resolvedNodeId":null,"score":0})",
       ""},
  };
  for (const auto& c : cases) {
    auto r = module_query(c.query);
    ASSERT_TRUE(r) << c.query << ": " << r.error().message();
    EXPECT_EQ(resolution_text(*r), c.text) << c.query;
    // " Core_Lib " and "RELI" both reach x/corelib, so case, surrounding spaces and the underscore
    // do not prevent a normalized match.
    EXPECT_EQ(ids(r->matches), c.matches) << c.query;
  }
}

TEST_F(ModuleResolutionTest, NodeAliasWithoutModuleGivesAnEmptyModuleId) {
  persist({}, {graph_node("n", "file", "src/Thing.ts")});
  auto r = module_query("thing.ts");
  ASSERT_TRUE(r) << r.error().message();
  ASSERT_TRUE(r->query_resolution);
  EXPECT_EQ(r->query_resolution->resolution, "normalized");
  // The node's alias has no module, so the resolved module id is empty while the node itself is
  // found and matched.
  EXPECT_EQ(r->query_resolution->resolved_module_id, "");
  EXPECT_EQ(r->query_resolution->resolved_node_id, "n");
  EXPECT_EQ(ids(r->matches), "n");
}

TEST_F(ModuleResolutionTest, SeparatorsOnlyMatchEveryNormalizedAliasByPrefix) {
  persist({graph_module("x/corelib")}, {graph_node("c", "file", "src/Cord.ts")});
  auto r = module_query("-_");
  ASSERT_TRUE(r) << r.error().message();
  ASSERT_TRUE(r->query_resolution);
  EXPECT_EQ(r->query_resolution->resolved_module_id, "x/corelib");
  // Separators alone prefix-match every normalized alias, so the module and the module-less node
  // both become candidates, with the module first.
  EXPECT_EQ(r->query_resolution->candidates, (std::vector<std::string>{"x/corelib", ""}));
}

TEST_F(ModuleResolutionTest, SharedTopConfidenceIsAmbiguous) {
  persist({graph_module("b/core"), graph_module("a/core")});
  auto r = module_query("core");
  ASSERT_FALSE(r);
  // Both basenames tie at the top score, so the query fails and lists the candidates in sorted
  // order; a failed query logs nothing.
  EXPECT_EQ(r.error().message(), "ambiguous module alias \"core\"; candidates: a/core, b/core");
  EXPECT_EQ(t_.value("SELECT COUNT(*) FROM repo_graph_query_log"), "0");
}

TEST_F(ModuleResolutionTest, AmbiguityCountsRowsNotModules) {
  // Two nodes of one module share a normalized alias at the same confidence.
  persist({graph_module("m")},
          {graph_node("n1", "file", "a/Foo", "m"), graph_node("n2", "file", "b/foo", "m")});
  // The two nodes normalize to the same alias at one score, so one module listed twice is still
  // ambiguous.
  auto r = module_query("FOO");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "ambiguous module alias \"FOO\"; candidates: m, m");
}

// Runs EXPLAIN QUERY PLAN on every statement. Any plan line touching a graph table or
// execution_events must be a SEARCH rather than a scan, and must show the expected index
// constraint; ordered reads must also plan no temporary sort.
TEST(GraphQueryPlans, EveryReadSearchesThroughTheIndexOfItsCondition) {
  GraphTarget t;
  // Opening the connection creates the schema, so the statements can be planned against empty
  // tables.
  ASSERT_TRUE(open_connection(t.root()));
  struct Case {
    const char* name;
    std::string sql;
    const char* search;           // the constraint the index lookup must use
    bool in_index_order = false;  // read in the index's order, with no sort of its own
  };
  const Case cases[] = {
      {"snapshot nodes", kSnapshotNodesSql, "(graph_revision=?)"},
      {"snapshot edges", kEdgesSql, "(graph_revision=?)"},
      {"modules", kModulesSql, "(graph_revision=?)"},
      {"incoming edges", kIncomingEdgesSql, "(graph_revision=? AND to_node_id=?)"},
      {"outgoing edges", kOutgoingEdgesSql, "(graph_revision=? AND from_node_id=?)"},
      {"nodes by id", node_clause_sql("node_id = ?2"), "(graph_revision=? AND node_id=?)"},
      {"nodes by path", node_clause_sql("path = ?2"), "(graph_revision=? AND path=?)"},
      {"nodes by symbol", node_clause_sql("symbol = ?2"), "(graph_revision=? AND symbol=?)"},
      {"exact alias", alias_rows_sql(AliasMatch::kExact),
       "(graph_revision=? AND alias_kind=? AND alias_value=?)"},
      {"prefix alias", alias_rows_sql(AliasMatch::kPrefix), "(graph_revision=? AND alias_kind=?)"},
      {"contains alias", alias_rows_sql(AliasMatch::kContains),
       "(graph_revision=? AND alias_kind=?)"},
      {"alias count", kAliasCountSql, "(graph_revision=?)"},
      {"alias ambiguity count", kAliasAmbiguityCountSql, "(graph_revision=?)"},
      {"first alias kind", kFirstAliasKindSql, "COVERING INDEX", true},
      {"next alias kind", kNextAliasKindSql, "(graph_revision=? AND alias_kind>?)", true},
      {"alias values of a kind", kAliasValuesOfKindSql,
       "COVERING INDEX sqlite_autoindex_repo_graph_aliases_1 (graph_revision=? AND alias_kind=?)",
       true},
      {"events after the source", kEventTypesAfterSql, "(target_id=? AND revision>?)"},
  };
  for (const auto& c : cases) {
    std::string plan;
    for (const auto& row : t.rows("EXPLAIN QUERY PLAN " + c.sql)) {
      // Column 3 of SQLite's plan output holds the detail text.
      const std::string& detail = *row[3];
      plan += "\n  " + detail;
      if (detail.find("repo_graph_") != std::string::npos ||
          detail.find("execution_events") != std::string::npos) {
        EXPECT_TRUE(detail.starts_with("SEARCH ")) << c.name << plan;
      }
    }
    EXPECT_NE(plan.find(c.search), std::string::npos) << c.name << plan;
    if (c.in_index_order) {
      // A TEMP B-TREE line would mean SQLite sorts the rows itself instead of reading them in
      // index order.
      EXPECT_EQ(plan.find("TEMP B-TREE"), std::string::npos) << c.name << plan;
    }
  }
}

}  // namespace
}  // namespace quor::db
