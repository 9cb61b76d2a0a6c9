/*
 * Checks that get_repo_graph returns what persist_repo_graph stored under a GraphTarget root. Each
 * test builds a fresh GraphTarget, persists a request made by t.request from fixture nodes, edges
 * and modules, then reads the snapshot back by root text or runs raw SQL through t.value and
 * t.exec. The tests cover an empty root, the byte order of each list, the caps on node and edge
 * counts, the full round trip of optional and JSON fields, rows that cannot be decoded, and which
 * revision is read.
 */
#include "graph/snapshot.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "graph/fixtures.h"
#include "graph/persist.h"
#include "models/json_record.h"
#include "models/json_writer.h"

namespace quor::db {
namespace {

using quor::testing::graph_edge;
using quor::testing::graph_module;
using quor::testing::graph_node;
using quor::testing::GraphTarget;
using quor::testing::ids;

// When nothing was persisted, the read still succeeds: it reports status "missing" and returns
// empty lists rather than an error.
TEST(GraphSnapshot, MissingGraphHasEmptyLists) {
  GraphTarget t;
  auto snap = get_repo_graph(t.root_text());
  ASSERT_TRUE(snap) << snap.error().message();
  EXPECT_EQ(snap->status.status, "missing");
  EXPECT_TRUE(snap->nodes.empty());
  EXPECT_TRUE(snap->edges.empty());
  EXPECT_TRUE(snap->modules.empty());
}

// persist_repo_graph hands back its lists already sorted, so the order is checked on its result
// without a separate read.
TEST(GraphSnapshot, ListsComeInTheirByteOrders) {
  GraphTarget t;
  auto persisted = persist_repo_graph(t.request(
      {graph_node("n1", "file", {}, {}, {}, "b"), graph_node("n2", "File", {}, {}, {}, "z"),
       graph_node("n3", "file", {}, {}, {}, "B"), graph_node("n4", "dir", {}, {}, {}, "a")},
      {graph_edge("e2", "n1", "n2", "a"), graph_edge("e1", "n1", "n2", "a"),
       graph_edge("x", "n1", "n2", "B")},
      {graph_module("m/b"), graph_module("M"), graph_module("m/a")}));
  ASSERT_TRUE(persisted) << persisted.error().message();
  // Nodes sort by kind bytes first ("File" < "dir" < "file", because capitals come before
  // lowercase), then by display label, so n3 ("B") comes before n1 ("b").
  EXPECT_EQ(ids(persisted->nodes), "n2,n4,n3,n1");
  // Edges sort by kind ("B" before "a"), then by edge id, so e1 comes before e2 even though it was
  // given after it.
  EXPECT_EQ(ids(persisted->edges), "x,e1,e2");
  ASSERT_EQ(persisted->modules.size(), 3u);
  // Module ids sort by bytes, so "M" comes before both "m/..." ids.
  EXPECT_EQ(persisted->modules[0].module_id, "M");
  EXPECT_EQ(persisted->modules[1].module_id, "m/a");
  EXPECT_EQ(persisted->modules[2].module_id, "m/b");
}

TEST(GraphSnapshot, NodesAndEdgesAreCutAtTheirLimits) {
  GraphTarget t;
  std::vector<RepoGraphNode> nodes;
  // Given in descending label order; the 1000 "b" nodes have the lowest labels but sort
  // after every "a" node, so they are the ones cut.
  for (int i = 5999; i >= 0; --i) {
    char label[16];
    std::snprintf(label, sizeof label, "L%05d", i);
    // The second argument is the node kind and the sixth is the display label; i < 1000 gives the
    // 1000 "b" nodes.
    nodes.push_back(graph_node("n" + std::to_string(i), i < 1000 ? "b" : "a", {}, {}, {}, label));
  }
  std::vector<RepoGraphEdge> edges;
  // This builds 10001 edges, e00000 through e10000; "%05d" prints 10000 as six digits, which still
  // sorts last.
  for (int i = 10000; i >= 0; --i) {
    char id[16];
    std::snprintf(id, sizeof id, "e%05d", i);
    edges.push_back(graph_edge(id, "n0", "n1"));
  }
  ASSERT_TRUE(persist_repo_graph(t.request(nodes, edges)));
  auto snap = get_repo_graph(t.root_text());
  ASSERT_TRUE(snap) << snap.error().message();
  // The status counts give the stored totals, not the sizes of the capped lists.
  EXPECT_EQ(snap->status.node_count, 6000);
  EXPECT_EQ(snap->status.edge_count, 10001);
  // The node list stops at 5000: the 5000 "a" nodes sort first, labels L01000 through L05999, and
  // every "b" node is dropped.
  ASSERT_EQ(snap->nodes.size(), 5000u);
  EXPECT_EQ(snap->nodes.front().display_label, "L01000");
  EXPECT_EQ(snap->nodes.back().display_label, "L05999");
  EXPECT_EQ(snap->nodes.back().node_kind, "a");
  ASSERT_EQ(snap->edges.size(), 10000u);
  // The edge cap of 10000 drops only the last id in sort order, e10000.
  EXPECT_EQ(snap->edges.back().edge_id, "e09999");
}

TEST(GraphSnapshot, RecordsReadBackWhole) {
  GraphTarget t;
  auto node = graph_node("n", "file", "src/a.ts", "m", "f", "A");
  node.language = "ts";
  // The keys are given as z then a, so the stored text shows whether keys come out in byte order.
  node.attributes = json::Object{{"z", 1}, {"a", json::Array{true, nullptr, 1.5}}};
  auto weighted = graph_edge("e1", "n", "n", "calls", 2.0);
  weighted.evidence = "seen";
  auto module = graph_module("m");
  module.summary = "S";
  module.attributes = json::Object{{"k", "v"}};
  ASSERT_TRUE(persist_repo_graph(
      t.request({node, graph_node("bare")}, {weighted, graph_edge("e2", "n", "n")}, {module})));

  // Attributes are stored as JSON text with object keys in byte order.
  EXPECT_EQ(t.value("SELECT attributes_json FROM repo_graph_nodes WHERE node_id = 'n'"),
            R"({"a":[true,null,1.5],"z":1})");
  // A node without attributes stores the JSON text null, while a missing edge weight stays SQL
  // NULL, as the COALESCE below shows.
  EXPECT_EQ(t.value("SELECT attributes_json FROM repo_graph_nodes WHERE node_id = 'bare'"), "null");
  EXPECT_EQ(t.value("SELECT COALESCE(weight, 'NULL') FROM repo_graph_edges WHERE edge_id = 'e2'"),
            "NULL");

  auto snap = get_repo_graph(t.root_text());
  ASSERT_TRUE(snap) << snap.error().message();
  // Serialized records list their keys in byte order and are matched as substrings of the whole
  // snapshot text.
  auto text = json::write(json::to_value(*snap));
  EXPECT_NE(text.find(R"({"attributes":{"a":[true,null,1.5],"z":1},"displayLabel":"A",)"
                      R"("language":"ts","moduleId":"m","nodeId":"n","nodeKind":"file",)"
                      R"("path":"src/a.ts","symbol":"f"})"),
            std::string::npos)
      << text;
  // A node built from an id alone has kind "file" and a label equal to its id, and its unset
  // optional fields come out as JSON null.
  EXPECT_NE(text.find(R"({"attributes":null,"displayLabel":"bare","language":null,)"
                      R"("moduleId":null,"nodeId":"bare","nodeKind":"file","path":null,)"
                      R"("symbol":null})"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find(R"({"edgeId":"e1","edgeKind":"calls","evidence":"seen",)"
                      R"("fromNodeId":"n","toNodeId":"n","weight":2.0})"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find(R"("evidence":null,"fromNodeId":"n","toNodeId":"n","weight":null})"),
            std::string::npos)
      << text;
  // A module's display label matches its id here.
  EXPECT_NE(text.find(R"("modules":[{"attributes":{"k":"v"},"displayLabel":"m",)"
                      R"("moduleId":"m","summary":"S"}])"),
            std::string::npos)
      << text;
}

// One undecodable stored value fails the whole read instead of skipping that row.
TEST(GraphSnapshot, UndecodableRowsFailTheWholeSnapshot) {
  struct Case {
    const char* name;
    const char* plant;
    const char* message;
  };
  const Case cases[] = {
      {"node attributes not JSON", "UPDATE repo_graph_nodes SET attributes_json = '{x'",
       "Query is not read-only"},
      {"node attributes with trailing text", "UPDATE repo_graph_nodes SET attributes_json = '1 2'",
       "Query is not read-only"},
      {"edge evidence not JSON", "UPDATE repo_graph_edges SET evidence_json = ''",
       "Query is not read-only"},
      {"module attributes not JSON", "UPDATE repo_graph_modules SET attributes_json = 'nul'",
       "Query is not read-only"},
      {"weight of the wrong type", "UPDATE repo_graph_edges SET weight = 'heavy'",
       "invalid column type at index 4: expected REAL, found TEXT"},
  };
  for (const auto& c : cases) {
    GraphTarget t;
    ASSERT_TRUE(persist_repo_graph(
        t.request({graph_node("n")}, {graph_edge("e", "n", "n")}, {graph_module("m")})));
    // Each table holds one row, so the unfiltered UPDATE hits exactly the row that was persisted.
    t.exec(c.plant);
    auto snap = get_repo_graph(t.root_text());
    ASSERT_FALSE(snap) << c.name;
    // Messages must match exactly; the weight case names column index 4 and the REAL type it
    // expected.
    EXPECT_EQ(snap.error().message(), c.message) << c.name;
  }
}

TEST(GraphSnapshot, ReadsTheLatestRevision) {
  GraphTarget t;
  // A second persist on the same root creates revision 2, and the snapshot holds only that
  // revision's nodes.
  ASSERT_TRUE(persist_repo_graph(t.request({graph_node("old")})));
  ASSERT_TRUE(persist_repo_graph(t.request({graph_node("new")})));
  auto snap = get_repo_graph(t.root_text());
  ASSERT_TRUE(snap);
  EXPECT_EQ(snap->status.graph_revision, 2);
  EXPECT_EQ(ids(snap->nodes), "new");
}

}  // namespace
}  // namespace quor::db
