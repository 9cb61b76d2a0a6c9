/*
 * Exercises persist_repo_graph, which stores a request's nodes, edges and modules as a new
 * numbered graph revision with one matching event row, keyed by a compatibility hash of the
 * request's canonical JSON text. A second persist writes nothing new when the latest revision is
 * ready and has the same hash and source runtime revision. When anything is written, the new
 * number lies past every row already stored. A failed persist leaves every graph table as it was.
 * Each test gets a fresh GraphTarget and reads the tables back through its SQL helpers.
 */
#include "graph/persist.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "db/digest.h"
#include "graph/fixtures.h"

namespace quor::db {
namespace {

using quor::testing::graph_edge;
using quor::testing::graph_module;
using quor::testing::graph_node;
using quor::testing::GraphTarget;
using quor::testing::write_file;

// Rows of every graph table, so a test can see that nothing at all was written.
std::string graph_table_counts(const GraphTarget& t) {
  // Six counts joined by spaces in a fixed order: revisions, events, nodes, edges, modules,
  // aliases. An empty graph reads "1 1 0 0 0 0".
  return t.value(
      "SELECT (SELECT COUNT(*) FROM repo_graph_revisions) || ' ' || "
      "(SELECT COUNT(*) FROM repo_graph_events) || ' ' || "
      "(SELECT COUNT(*) FROM repo_graph_nodes) || ' ' || "
      "(SELECT COUNT(*) FROM repo_graph_edges) || ' ' || "
      "(SELECT COUNT(*) FROM repo_graph_modules) || ' ' || "
      "(SELECT COUNT(*) FROM repo_graph_aliases)");
}

TEST(GraphContentHash, HashesTheSortedCompactTextOfTheThreeLists) {
  GraphTarget t;
  auto node = graph_node("n1", "file", "src/a.ts", {}, {}, "L");
  node.attributes = json::Object{{"b", json::Array{true, nullptr}}, {"a", 1}};
  auto edge = graph_edge("e1", "n1", "n2", "calls", 2.0);
  edge.evidence = json::Object{{"z", 0.5}, {"y", "\"q\""}};
  auto module = graph_module("m");
  auto req = t.request({node}, {edge, graph_edge("e2", "n2", "n1")}, {module});
  // Top-level keys, and the keys inside each record and its attributes, appear in sorted order.
  // Absent optionals are written as null, weights keep their decimal point (2.0), and the embedded
  // quote stays escaped.
  const std::string text =
      R"({"edges":[{"edgeId":"e1","edgeKind":"calls","evidence":{"y":"\"q\"","z":0.5},)"
      R"("fromNodeId":"n1","toNodeId":"n2","weight":2.0},{"edgeId":"e2","edgeKind":"imports",)"
      R"("evidence":null,"fromNodeId":"n2","toNodeId":"n1","weight":null}],)"
      R"("modules":[{"attributes":null,"displayLabel":"m","moduleId":"m","summary":null}],)"
      R"("nodes":[{"attributes":{"a":1,"b":[true,null]},"displayLabel":"L","language":null,)"
      R"("moduleId":null,"nodeId":"n1","nodeKind":"file","path":"src/a.ts","symbol":null}]})";
  EXPECT_EQ(graph_content_text(req), text);
  // The stored hash must be the SHA-256 hex of exactly that text, so 64 characters.
  ASSERT_TRUE(persist_repo_graph(req));
  EXPECT_EQ(t.value("SELECT compatibility_hash FROM repo_graph_revisions"), sha256_hex(text));
  EXPECT_EQ(t.value("SELECT compatibility_hash FROM repo_graph_revisions").size(), 64u);
  // Even an empty request writes all three keys, with empty arrays.
  EXPECT_EQ(graph_content_text(t.request()), R"({"edges":[],"modules":[],"nodes":[]})");
}

// The hash is taken in pieces as the text is written; the pieces must add up to the
// digest of the whole text, across piece boundaries too.
TEST(GraphContentHash, PiecewiseDigestIsTheDigestOfTheWholeText) {
  struct Case {
    const char* name;
    size_t nodes;
    size_t edges;
    size_t modules;
  };
  // Sizes run from nothing to thousands of records, so the text is hashed in anything from one
  // piece to many.
  const Case cases[] = {
      {"empty graph", 0, 0, 0},
      {"one of each", 1, 1, 1},
      {"text of about one piece", 300, 200, 10},
      {"text of many pieces", 3000, 5000, 40},
      {"edges only", 0, 4000, 0},
  };
  for (const auto& c : cases) {
    GraphTarget t;
    std::vector<RepoGraphNode> nodes;
    std::vector<RepoGraphEdge> edges;
    std::vector<RepoGraphModule> modules;
    for (size_t i = 0; i < c.nodes; ++i) {
      // The quote in each path makes every node's text carry escapes, so the escaped lengths
      // decide where pieces split.
      auto n = graph_node("n" + std::to_string(i), "file", "src/\"" + std::to_string(i) + ".ts");
      n.attributes = json::Object{{"i", static_cast<int64_t>(i)}};
      nodes.push_back(std::move(n));
    }
    for (size_t i = 0; i < c.edges; ++i) {
      // All edges reuse the endpoints n1 and n2. Only the hash is computed here, and the
      // edges-only case hashes edges whose endpoints are not among the nodes.
      edges.push_back(graph_edge("e" + std::to_string(i), "n1", "n2", "calls", 0.5));
    }
    for (size_t i = 0; i < c.modules; ++i) modules.push_back(graph_module("m" + std::to_string(i)));
    auto req = t.request(std::move(nodes), std::move(edges), std::move(modules));
    EXPECT_EQ(graph_content_hash(req), sha256_hex(graph_content_text(req))) << c.name;
  }
}

// With no earlier revision, the first graph is numbered 1 and records source runtime revision 0.
TEST(GraphPersist, FirstPersistWritesRevisionOneFromTheSeedRevision) {
  GraphTarget t;
  auto req = t.request({graph_node("s", "symbol"), graph_node("f")}, {graph_edge("e", "s", "f")},
                       {graph_module("m")});
  // Neither the summary nor an arbitrary source_kind stops the persist.
  req.summary = "first";
  req.source_kind = "anything";
  auto snap = persist_repo_graph(req);
  ASSERT_TRUE(snap) << snap.error().message();
  EXPECT_EQ(snap->status.status, "ready");
  EXPECT_EQ(snap->status.freshness, "fresh");
  EXPECT_TRUE(snap->status.ready);
  EXPECT_EQ(snap->status.graph_revision, 1);
  EXPECT_EQ(snap->nodes.size(), 2u);

  auto rev = t.rows(
      "SELECT graph_revision, source_runtime_revision, status, summary, graph_kind, node_count, "
      "edge_count, module_count, symbol_count, artifact_path, created_at "
      "FROM repo_graph_revisions");
  ASSERT_EQ(rev.size(), 1u);
  // Counts come from the request: 2 nodes, 1 edge, 1 module, and symbol_count 1 from the single
  // node of kind "symbol". The artifact path is the default, since the request sets none.
  std::vector<std::optional<std::string>> expected{
      "1", "0", "ready", "first", "repo", "2", "1", "1", "1", ".agent/context/repo-map.json"};
  // created_at varies from run to run, so the row's own value is copied into the expectation.
  expected.push_back(rev[0][10]);
  EXPECT_EQ(rev[0], expected);

  // The two comparisons return "1" when the event's digest equals the revision hash and its
  // recorded_at equals the revision's created_at.
  auto ev = t.rows(
      "SELECT e.target_id, e.graph_revision, e.source_revision, e.event_type, "
      "e.source_digest = r.compatibility_hash, e.recorded_at = r.created_at "
      "FROM repo_graph_events e, repo_graph_revisions r");
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0],
            (std::vector<std::optional<std::string>>{"1", "1", "0", "graph-persisted", "1", "1"}));
  // The graph writes nothing to the execution tables.
  EXPECT_EQ(t.value("SELECT COUNT(*) FROM execution_events"), "0");
  // state_revisions keeps its single row, so the persist adds none.
  EXPECT_EQ(t.value("SELECT COUNT(*) FROM state_revisions"), "1");
}

// Each case persists a first request, runs between, then persists a copy changed by second. counts
// is both the revision and the event count afterwards, because each new revision writes exactly
// one event.
TEST(GraphPersist, UnchangedTest) {
  struct Case {
    const char* name;
    std::function<void(PersistRepoGraphRequest&)> second;
    std::function<void(const GraphTarget&)> between;
    std::string counts;  // revisions after the second persist
    const char* source_of_latest;
  };
  auto same = [](PersistRepoGraphRequest&) {};
  auto nothing = [](const GraphTarget&) {};
  // A new revision appears only when the content hash differs, the source runtime revision
  // differs, or the latest revision is not ready.
  const Case cases[] = {
      {"same request", same, nothing, "1", "0"},
      {"summary and artifact path differ",
       [](PersistRepoGraphRequest& r) {
         // Summary, artifact path and source kind are outside the hashed text, so they leave the
         // revision count at 1.
         r.summary = "other";
         r.artifact_path = "elsewhere.json";
         r.source_kind = "other";
       },
       nothing, "1", "0"},
      {"other nodes", [](PersistRepoGraphRequest& r) { r.nodes.push_back(graph_node("x")); },
       nothing, "2", "0"},
      {"weight 1 against 1.5", [](PersistRepoGraphRequest& r) { r.edges[0].weight = 1.5; }, nothing,
       "2", "0"},
      {"runtime advanced", same,
       [](const GraphTarget& t) {
         // Moves the runtime to revision 1 with one event after source 0, so the second persist
         // records source revision 1.
         t.plant_runtime(1, {{1, "x"}});
       },
       "2", "1"},
      {"same content, other source revision",
       [](PersistRepoGraphRequest& r) { r.source_revision = 4; }, nothing, "2", "4"},
      {"latest not ready", same,
       [](const GraphTarget& t) { t.exec("UPDATE repo_graph_revisions SET status = 'x'"); }, "2",
       "0"},
      {"explicit alias file appears", same,
       [](const GraphTarget& t) {
         // A new alias file alone does not start a new revision while content and source are
         // unchanged.
         write_file(t.root() / ".agent/context/graph-aliases.json", R"({"modules":{"a":"b"}})");
       },
       "1", "0"},
  };
  for (const auto& c : cases) {
    GraphTarget t;
    auto first = t.request({graph_node("n")}, {graph_edge("e", "n", "n", "k", 1.0)});
    ASSERT_TRUE(persist_repo_graph(first)) << c.name;
    c.between(t);
    // The copy keeps the first request's content, so only what second changes can differ.
    auto second = first;
    c.second(second);
    auto snap = persist_repo_graph(second);
    ASSERT_TRUE(snap) << c.name << ": " << snap.error().message();
    EXPECT_EQ(t.value("SELECT COUNT(*) FROM repo_graph_revisions"), c.counts) << c.name;
    EXPECT_EQ(t.value("SELECT COUNT(*) FROM repo_graph_events"), c.counts) << c.name;
    EXPECT_EQ(t.value("SELECT source_runtime_revision FROM repo_graph_revisions "
                      "ORDER BY graph_revision DESC LIMIT 1"),
              c.source_of_latest)
        << c.name;
    // Revisions are numbered from 1 and rise by one here, so the returned revision equals the row
    // count.
    EXPECT_EQ(snap->status.graph_revision, std::stoll(c.counts)) << c.name;
    EXPECT_TRUE(snap->status.ready) << c.name;
  }
}

TEST(GraphPersist, CompatibilityHashDecidesAlone) {
  GraphTarget t;
  auto req = t.request({graph_node("a")});
  // A caller-given hash replaces the computed one and becomes the event's source_digest as well.
  req.compatibility_hash = "abc";
  ASSERT_TRUE(persist_repo_graph(req));
  EXPECT_EQ(t.value("SELECT compatibility_hash FROM repo_graph_revisions"), "abc");
  EXPECT_EQ(t.value("SELECT source_digest FROM repo_graph_events"), "abc");
  // Different nodes with the same given hash count as unchanged, so the snapshot still shows node
  // "a" from revision 1.
  auto other = t.request({graph_node("b"), graph_node("c")});
  other.compatibility_hash = "abc";
  auto snap = persist_repo_graph(other);
  ASSERT_TRUE(snap);
  EXPECT_EQ(t.value("SELECT COUNT(*) FROM repo_graph_revisions"), "1");
  ASSERT_EQ(snap->nodes.size(), 1u);
  EXPECT_EQ(snap->nodes[0].node_id, "a");
}

TEST(GraphPersist, EmptyGraphIsAGraph) {
  GraphTarget t;
  auto snap = persist_repo_graph(t.request());
  ASSERT_TRUE(snap) << snap.error().message();
  EXPECT_EQ(snap->status.graph_revision, 1);
  // An empty graph still gets a revision and its event; with no nodes or modules, no aliases are
  // written.
  EXPECT_EQ(graph_table_counts(t), "1 1 0 0 0 0");
}

TEST(GraphPersist, FailedPersistLeavesTheLatestRevisionAsItWas) {
  struct Case {
    const char* name;
    std::function<PersistRepoGraphRequest(const GraphTarget&)> request;
    std::string message;
  };
  // Duplicate ids fail on a UNIQUE constraint over the revision and the id. A malformed alias file
  // fails while it is being read.
  const Case cases[] = {
      {"duplicate edge id",
       [](const GraphTarget& t) {
         return t.request({graph_node("n")},
                          {graph_edge("e", "n", "n"), graph_edge("e", "n", "n", "other")});
       },
       "UNIQUE constraint failed: repo_graph_edges.graph_revision, repo_graph_edges.edge_id"},
      {"duplicate node id",
       [](const GraphTarget& t) {
         return t.request({graph_node("n"), graph_node("n", "dir")});
       },
       "UNIQUE constraint failed: repo_graph_nodes.graph_revision, repo_graph_nodes.node_id"},
      {"duplicate module id",
       [](const GraphTarget& t) {
         return t.request({}, {}, {graph_module("m"), graph_module("m")});
       },
       "UNIQUE constraint failed: repo_graph_modules.graph_revision, repo_graph_modules.module_id"},
      {"bad alias file",
       [](const GraphTarget& t) {
         write_file(t.root() / ".agent/context/graph-aliases.json", "{");
         return t.request({graph_node("n2")});
       },
       "failed to read "},
  };
  for (const auto& c : cases) {
    GraphTarget t;
    // The first persist includes a module, so the tables are not empty and any partial write would
    // change the counts.
    ASSERT_TRUE(persist_repo_graph(t.request({graph_node("first")}, {}, {graph_module("m0")})))
        << c.name;
    const std::string before = graph_table_counts(t);
    auto failed = persist_repo_graph(c.request(t));
    ASSERT_FALSE(failed) << c.name;
    std::string message = c.message;
    // The temporary root differs in every run, so the alias file path is appended here.
    if (message == "failed to read ") {
      message += (t.root() / ".agent/context/graph-aliases.json").string();
    }
    EXPECT_EQ(failed.error().message(), message) << c.name;
    // Unchanged counts show that none of the failing persist's rows stayed behind.
    EXPECT_EQ(graph_table_counts(t), before) << c.name;
    EXPECT_EQ(t.value("SELECT MAX(graph_revision) FROM repo_graph_revisions"), "1") << c.name;
  }
}

// Rows a store holds above its latest revision row are no part of the next revision,
// which is numbered past them; revisions never wrap.
TEST(GraphPersist, NewRevisionLiesPastEveryStoredRow) {
  struct Case {
    const char* name;
    std::string plant;
    std::string revision;  // of the new revision, or the persist's error
  };
  // The new number is one past the highest revision on any graph row: a node at 5 gives 6, an
  // edge, module or alias at 2 gives 3, and a row at 0 leaves it at 2. A row at the largest 64-bit
  // value makes the persist fail.
  const Case cases[] = {
      {"a node above the latest",
       "INSERT INTO repo_graph_nodes VALUES (5, 'planted', 'file', NULL, NULL, NULL, 'p', NULL, "
       "'null')",
       "6"},
      {"an edge at the next revision",
       "INSERT INTO repo_graph_edges VALUES (2, 'planted', 'first', 'first', 'calls', NULL, "
       "'null')",
       "3"},
      {"a module at the next revision",
       "INSERT INTO repo_graph_modules VALUES (2, 'planted', 'p', NULL, 'null')", "3"},
      {"an alias at the next revision",
       "INSERT INTO repo_graph_aliases VALUES (2, 'node_id', 'first', 'planted', NULL, 100, 'p')",
       "3"},
      {"rows below the latest",
       "INSERT INTO repo_graph_nodes VALUES (0, 'planted', 'file', NULL, NULL, NULL, 'p', NULL, "
       "'null')",
       "2"},
      {"a node at the last 64-bit revision",
       "INSERT INTO repo_graph_nodes VALUES (9223372036854775807, 'planted', 'file', NULL, NULL, "
       "NULL, 'p', NULL, 'null')",
       "graph revision 9223372036854775807 cannot advance: no 64-bit revision follows it"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    GraphTarget t;
    ASSERT_TRUE(persist_repo_graph(t.request({graph_node("first")})));
    // Planted after the first persist, so the latest revision row is still 1.
    t.exec(c.plant);
    const std::string before = graph_table_counts(t);
    auto snap = persist_repo_graph(t.request({graph_node("second")}));
    // Only the last case fails; its message sits in the revision field and nothing may be written.
    if (!snap) {
      EXPECT_EQ(snap.error().message(), c.revision);
      EXPECT_EQ(graph_table_counts(t), before);
      continue;
    }
    EXPECT_EQ(std::to_string(*snap->status.graph_revision), c.revision);
    ASSERT_EQ(snap->nodes.size(), 1u);
    EXPECT_EQ(snap->nodes[0].node_id, "second");
    // The planted edge and module sit at revision 2, below the new revision 3, so they are not
    // part of its snapshot.
    EXPECT_TRUE(snap->edges.empty());
    EXPECT_TRUE(snap->modules.empty());
    // Every alias at the new revision must point to node "second"; none is carried over from
    // planted rows.
    EXPECT_EQ(t.value("SELECT COUNT(*) FROM repo_graph_aliases WHERE graph_revision = " +
                      c.revision + " AND canonical_node_id <> 'second'"),
              "0");
  }
}

TEST(GraphPersist, BlankRootIsRefused) {
  PersistRepoGraphRequest req;
  // A root of only whitespace counts as blank.
  req.target_root = " \t";
  auto failed = persist_repo_graph(req);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "target_root is required");
}

}  // namespace
}  // namespace quor::db
