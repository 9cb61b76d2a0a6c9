/*
 * Checks get_repo_graph_status, which reports on the latest stored graph revision for a target
 * root along with files under that root. Tests persist requests through the GraphTarget fixture,
 * then plant runtime revisions and events with plant_runtime, raw SQL with exec, or files on disk,
 * and compare the reported fields. These fields include staleness and revision drift against the
 * runtime events, counts of stored rows and aliases, the compatibility hash and digest, and
 * whether the artifact and alias files exist. The alias counts are also checked against the
 * statements kAliasCountSql and kAliasAmbiguityCountSql run directly.
 */
#include "graph/status.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "graph/fixtures.h"
#include "graph/persist.h"
#include "models/json_record.h"
#include "models/json_writer.h"

namespace quor::db {
namespace {

using quor::testing::graph_module;
using quor::testing::graph_node;
using quor::testing::GraphTarget;
using quor::testing::write_file;

// With no graph persisted, the status still names the store and alias source paths, reports zero
// for every count and null for every revision field, and is marked stale and not ready.
TEST(GraphStatus, MissingGraphStillReportsTheAuthorities) {
  GraphTarget t;
  auto status = get_repo_graph_status(t.root_text());
  ASSERT_TRUE(status) << status.error().message();
  // The graph store always sits at .agent/state/runtime.sqlite3 under the root, given as an
  // absolute path.
  std::string db = (t.root() / ".agent/state/runtime.sqlite3").string();
  // The whole serialized status is compared, and its keys appear in byte order.
  EXPECT_EQ(json::write(json::to_value(*status)),
            "{\"aliasAmbiguityCount\":0,\"aliasAuthorityKind\":\"runtime-sqlite-normalized-"
            "aliases\",\"aliasCount\":0,\"artifactPath\":null,\"compatibilityArtifacts\":null,"
            "\"compatibilityExportReady\":false,\"compatibilityHash\":null,"
            "\"compatibilityInSync\":false,\"edgeCount\":0,\"explicitAliasSourceAvailable\":false,"
            "\"explicitAliasSourcePath\":\".agent/context/graph-aliases.json\",\"freshness\":"
            "\"missing\",\"generatedAt\":null,\"graphAuthorityKind\":\"runtime-sqlite-normalized\","
            "\"graphAuthorityPath\":\"" +
                db +
                "\",\"graphRevision\":null,\"moduleCount\":0,\"nodeCount\":0,\"ready\":false,"
                "\"runtimeRevisionDrift\":0,\"sourceDigest\":null,\"sourceKind\":null,"
                "\"sourceRevision\":null,\"sourceRuntimeRevision\":null,\"stale\":true,\"status\":"
                "\"missing\",\"symbolCount\":0,\"targetRoot\":\"" +
                t.root_text() + "\"}");
}

// With no graph, drift is the whole current runtime revision: 4 minus no source revision gives 4.
TEST(GraphStatus, MissingGraphDriftIsTheRuntimeRevision) {
  GraphTarget t;
  // The status read has to succeed on a fresh root before runtime rows are planted, just as it
  // does in the staleness cases.
  ASSERT_TRUE(get_repo_graph_status(t.root_text()));
  t.plant_runtime(4, {{1, "x"}});
  auto status = get_repo_graph_status(t.root_text());
  ASSERT_TRUE(status);
  EXPECT_EQ(status->runtime_revision_drift, 4);
  EXPECT_TRUE(status->stale);
}

// Drift is the current runtime revision minus the source revision. The graph is stale only if some
// event after the source revision has a type other than exactly "repo-graph-built".
TEST(GraphStatus, StalenessAgainstTheEventsAfterTheSourceRevision) {
  struct Case {
    const char* name;
    int64_t current;
    std::vector<std::pair<int64_t, std::string>> events;
    int64_t source;
    bool stale;
    int64_t drift;
  };
  // Trace of "another event after the source": the event at 6 has type "x" and comes after source
  // 5, so the graph is stale, and drift is 7 - 5 = 2. In "no events after the source", drift is
  // still 2 but the graph stays fresh, so drift alone never makes it stale.
  const Case cases[] = {
      {"source equals current", 3, {{3, "x"}}, 3, false, 0},
      {"only graph builds after the source",
       7,
       {{4, "x"}, {5, "x"}, {6, "repo-graph-built"}, {7, "repo-graph-built"}},
       5,
       false,
       2},
      {"another event after the source", 7, {{6, "x"}, {7, "repo-graph-built"}}, 5, true, 2},
      {"another event last", 7, {{6, "repo-graph-built"}, {7, "repo-pack-selected"}}, 5, true, 2},
      {"type compared byte for byte", 7, {{6, "Repo-Graph-Built"}}, 5, true, 2},
      {"no events after the source", 7, {{2, "x"}}, 5, false, 2},
      {"source ahead of the runtime", 7, {{6, "x"}}, 9, false, -2},
  };
  for (const auto& c : cases) {
    GraphTarget t;
    ASSERT_TRUE(get_repo_graph_status(t.root_text())) << c.name;
    t.plant_runtime(c.current, c.events);
    auto req = t.request({graph_node("n")});
    // The source revision comes from the request, not from the runtime, so it can be set behind or
    // ahead of the current revision, as in the case that gives drift -2.
    req.source_revision = c.source;
    auto persisted = persist_repo_graph(req);
    ASSERT_TRUE(persisted) << c.name << ": " << persisted.error().message();
    auto s = get_repo_graph_status(t.root_text());
    ASSERT_TRUE(s) << c.name;
    EXPECT_EQ(s->stale, c.stale) << c.name;
    // For a stored revision whose status is "ready", ready is exactly the opposite of stale.
    EXPECT_EQ(s->ready, !c.stale) << c.name;
    EXPECT_EQ(s->freshness, c.stale ? "stale" : "fresh") << c.name;
    EXPECT_EQ(s->status, "ready") << c.name;
    EXPECT_EQ(s->runtime_revision_drift, c.drift) << c.name;
    EXPECT_EQ(s->source_revision, c.source) << c.name;
    // The source runtime revision reported equals the source revision given in the request.
    EXPECT_EQ(s->source_runtime_revision, c.source) << c.name;
  }
}

// No runtime is planted, and the current revision minus INT64_MIN cannot fit in int64, so drift is
// clamped to the maximum instead of wrapping around.
TEST(GraphStatus, DriftSaturates) {
  GraphTarget t;
  auto req = t.request();
  req.source_revision = std::numeric_limits<int64_t>::min();
  ASSERT_TRUE(persist_repo_graph(req));
  auto s = get_repo_graph_status(t.root_text());
  ASSERT_TRUE(s);
  EXPECT_EQ(s->runtime_revision_drift, std::numeric_limits<int64_t>::max());
  // Even the largest drift is not stale without events after the source revision.
  EXPECT_FALSE(s->stale);
}

TEST(GraphStatus, StatusOtherThanReadyIsNeverFresh) {
  GraphTarget t;
  ASSERT_TRUE(persist_repo_graph(t.request()));
  // Status is changed directly in the revisions table because persist always writes a revision
  // that reports "ready".
  t.exec("UPDATE repo_graph_revisions SET status = 'building'");
  auto s = get_repo_graph_status(t.root_text());
  ASSERT_TRUE(s);
  EXPECT_EQ(s->status, "building");
  // stale is false here but freshness still reads "stale": "fresh" needs both status "ready" and
  // no staleness.
  EXPECT_FALSE(s->stale);
  EXPECT_FALSE(s->ready);
  EXPECT_EQ(s->freshness, "stale");
}

TEST(GraphStatus, StoredRevisionFieldsAndCounts) {
  GraphTarget t;
  auto req = t.request({graph_node("s1", "symbol"), graph_node("s2", "Symbol"),
                        graph_node("s3", " symbol"), graph_node("f", "file")},
                       {quor::testing::graph_edge("e", "s1", "f")},
                       {graph_module("a/core"), graph_module("b/core")});
  req.compatibility_hash = "abc";
  ASSERT_TRUE(persist_repo_graph(req));
  auto s = get_repo_graph_status(t.root_text());
  ASSERT_TRUE(s);
  EXPECT_EQ(s->graph_revision, 1);
  EXPECT_EQ(s->node_count, 4);
  EXPECT_EQ(s->edge_count, 1);
  EXPECT_EQ(s->module_count, 2);
  // Only the kind spelled exactly "symbol" counts, so "Symbol" and " symbol" are left out.
  EXPECT_EQ(s->symbol_count, 1);
  EXPECT_EQ(s->alias_count, 12);
  // basename, normalized and path-segment "core" each name both modules.
  EXPECT_EQ(s->alias_ambiguity_count, 3);
  EXPECT_EQ(s->source_kind, "repo");
  EXPECT_EQ(s->compatibility_hash, "abc");
  // The source digest repeats the stored compatibility hash.
  EXPECT_EQ(s->source_digest, "abc");
  EXPECT_TRUE(s->compatibility_in_sync);
  // generated_at is the created_at column of the revision row, read back as it is stored.
  EXPECT_EQ(s->generated_at, t.value("SELECT created_at FROM repo_graph_revisions"));
  EXPECT_FALSE(s->compatibility_artifacts.has_value());
}

// Each case persists two revisions and checks that the alias counts come only from the latest one.
TEST(GraphStatus, AliasCountsOfTheLatestRevision) {
  struct Case {
    const char* name;
    std::vector<RepoGraphNode> earlier;  // persisted first as revision 1
    std::vector<RepoGraphNode> latest;
    const char* plant;  // SQL run after the latest persist, or ""
    int64_t aliases;
    int64_t ambiguous;
  };
  // Builds a "file" node with a path, which is what gives the node its alias rows in these cases.
  auto file = [](const char* id, const char* path) { return graph_node(id, "file", path); };
  const Case cases[] = {
      {"no aliases", {}, {graph_node("bare")}, "", 0, 0},
      {"one group of three nodes counts once",
       {},
       {file("a", "x/Foo"), file("b", "y/Foo"), file("c", "z/Foo")},
       "",
       9,
       2},
      {"rows of the earlier revision are not counted",
       {file("a", "x/Foo"), file("b", "y/Foo")},
       {file("c", "z/Bar")},
       "",
       3,
       0},
      {"same value under two kinds is no ambiguity",
       {},
       {file("a", "x/Foo")},
       "INSERT INTO repo_graph_aliases VALUES (2, 'symbol', 'Foo', 'b', NULL, 1, 's')",
       4,
       0},
      {"same kind and value, other node",
       {},
       {file("a", "x/Foo")},
       "INSERT INTO repo_graph_aliases VALUES (2, 'path', 'x/Foo', 'b', NULL, 1, 's')",
       4,
       1},
  };
  for (const auto& c : cases) {
    GraphTarget t;
    ASSERT_TRUE(persist_repo_graph(t.request(c.earlier))) << c.name;
    // Even an empty node list creates a revision, so the latest is always revision 2.
    ASSERT_TRUE(persist_repo_graph(t.request(c.latest))) << c.name;
    // An empty plant string means no SQL is run.
    if (*c.plant != '\0') t.exec(c.plant);
    auto s = get_repo_graph_status(t.root_text());
    ASSERT_TRUE(s) << c.name;
    EXPECT_EQ(s->graph_revision, 2) << c.name;
    // From the cases: one file node with a path gives three alias rows, three such nodes give
    // nine, and each planted row adds one.
    EXPECT_EQ(s->alias_count, c.aliases) << c.name;
    // Each (kind, value) pair that names different nodes counts as one ambiguity, however many
    // nodes share it; the same value under two kinds does not count.
    EXPECT_EQ(s->alias_ambiguity_count, c.ambiguous) << c.name;
  }
}

// The one-pass counts against the two plain statements, on revisions whose alias rows
// sit next to each other in awkward ways.
TEST(GraphStatus, AliasCountsAgreeWithTheTwoStatements) {
  // The same setup as the previous test, but each count is compared with its SQL statement run on
  // its own rather than with a fixed number.
  struct Case {
    const char* name;
    std::vector<RepoGraphNode> earlier;  // persisted first as revision 1
    std::vector<RepoGraphNode> latest;   // revision 2: not the same graph as revision 1
    // Each entry is the SQL text for the kind, value and node columns of one planted alias row.
    std::vector<std::string> rows;       // (kind, value, node) rows planted into revision 2
  };
  auto file = [](const char* id, const char* path) { return graph_node(id, "file", path); };
  const Case cases[] = {
      {"no aliases", {}, {graph_node("bare")}, {}},
      {"no ambiguity", {}, {file("a", "x/One"), file("b", "y/Two"), file("c", "z/Three")}, {}},
      {"ambiguity only in the earlier revision",
       {file("a", "x/Foo"), file("b", "y/Foo")},
       {file("c", "z/Foo"), file("d", "z/Bar")},
       {}},
      {"ambiguity in both revisions",
       {file("a", "x/Foo"), file("b", "y/Foo")},
       {file("c", "x/Foo"), file("d", "y/Foo"), file("e", "w/Foo"), file("f", "q/Bar")},
       {}},
      {"same value at the end of one kind and the start of the next",
       {},
       {graph_node("bare")},
       {"'k1', 'Z', 'n1'", "'k2', 'Z', 'n2'"}},
      {"a group of two before the same value under the next kind",
       {},
       {graph_node("bare")},
       {"'k1', 'Z', 'n1'", "'k1', 'Z', 'n2'", "'k2', 'Z', 'n3'", "'k2', 'Z', 'n4'",
        "'k3', 'Z', 'n5'"}},
      {"values that differ in length, case or after a NUL byte",
       {},
       {graph_node("bare")},
       {"'k', 'Foo', 'n1'", "'k', 'Foo ', 'n2'", "'k', 'foo', 'n3'",
        "'k', CAST(x'466f6f00' AS TEXT), 'n4'", "'k', CAST(x'466f6f0061' AS TEXT), 'n5'",
        "'k', CAST(x'466f6f0061' AS TEXT), 'n6'"}},
      {"empty kind and value",
       {},
       {graph_node("bare")},
       {"'', '', 'n1'", "'', '', 'n2'", "'', 'x', 'n3'"}},
      {"kind that is a prefix of the next",
       {},
       {graph_node("bare")},
       {"'path', 'v', 'n1'", "'path-segment', 'v', 'n1'", "'path-segment', 'v', 'n2'"}},
      // A planted store may hold blobs, which SQL never takes for the text of their bytes.
      {"a blob value beside the same text",
       {},
       {graph_node("bare")},
       {"'k', 'Z', 'n1'", "'k', x'5a', 'n2'"}},
      {"a blob kind beside the same text",
       {},
       {graph_node("bare")},
       {"'k', 'Z', 'n1'", "x'6b', 'Y', 'n2'", "x'6b', 'Y', 'n3'", "x'6b', 'Z', 'n4'"}},
  };
  for (const auto& c : cases) {
    GraphTarget t;
    ASSERT_TRUE(persist_repo_graph(t.request(c.earlier))) << c.name;
    ASSERT_TRUE(persist_repo_graph(t.request(c.latest))) << c.name;
    for (const auto& row : c.rows) {
      // The planted rows go into revision 2, and every row gets the same fixed values after the
      // node column.
      t.exec("INSERT INTO repo_graph_aliases VALUES (2, " + row + ", NULL, 1, 's')");
    }
    // Puts the literal 2 in place of the first ?1 in the statement, so it reads revision 2, then
    // parses the single value it returns.
    auto literal = [&](std::string sql) {
      sql.replace(sql.find("?1"), 2, "2");
      return std::stoll(t.value(sql));
    };
    auto s = get_repo_graph_status(t.root_text());
    ASSERT_TRUE(s) << c.name;
    ASSERT_EQ(s->graph_revision, 2) << c.name;
    // The two statements give the expected counts, so the status must match them in every case.
    EXPECT_EQ(s->alias_count, literal(kAliasCountSql)) << c.name;
    EXPECT_EQ(s->alias_ambiguity_count, literal(kAliasAmbiguityCountSql)) << c.name;
  }
}

TEST(GraphStatus, NullStoredHashGivesAnEmptyDigest) {
  GraphTarget t;
  ASSERT_TRUE(persist_repo_graph(t.request()));
  t.exec("UPDATE repo_graph_revisions SET compatibility_hash = NULL");
  auto s = get_repo_graph_status(t.root_text());
  ASSERT_TRUE(s);
  // A NULL stored hash gives an empty digest, but the hash itself is reported as absent and the
  // compatibility is not in sync.
  EXPECT_EQ(s->source_digest, "");
  EXPECT_EQ(s->compatibility_hash, std::nullopt);
  EXPECT_FALSE(s->compatibility_in_sync);
}

// File checks: the artifact path defaults to .agent/context/repo-map.json, and the alias source
// path is always .agent/context/graph-aliases.json.
TEST(GraphStatus, FilesUnderTheRoot) {
  struct Case {
    const char* name;
    std::optional<std::string> artifact;  // none: the default path
    const char* plant;                    // relative to the root; "" plants nothing
    bool plant_dir;
    bool export_ready;
    bool alias_file;
  };
  const Case cases[] = {
      {"default artifact missing", std::nullopt, "", false, false, false},
      {"default artifact present", std::nullopt, ".agent/context/repo-map.json", false, true,
       false},
      {"own artifact missing", "out/map.json", ".agent/context/repo-map.json", false, false, false},
      {"own artifact is a directory", "out", "out", true, true, false},
      {"alias path is a directory", std::nullopt, ".agent/context/graph-aliases.json", true, false,
       true},
  };
  for (const auto& c : cases) {
    GraphTarget t;
    auto req = t.request();
    // nullopt leaves the request's artifact path unset, so the default path is reported.
    req.artifact_path = c.artifact;
    ASSERT_TRUE(persist_repo_graph(req)) << c.name;
    if (*c.plant != '\0') {
      if (c.plant_dir) {
        // A planted directory counts as present for both the artifact and the alias source, so
        // only existence is checked.
        std::filesystem::create_directories(t.root() / c.plant);
      } else {
        write_file(t.root() / c.plant, "{}");
      }
    }
    auto s = get_repo_graph_status(t.root_text());
    ASSERT_TRUE(s) << c.name;
    // In "own artifact missing", the default path exists but only the stored path is checked, so
    // export is not ready.
    EXPECT_EQ(s->artifact_path, c.artifact.value_or(".agent/context/repo-map.json")) << c.name;
    EXPECT_EQ(s->compatibility_export_ready, c.export_ready) << c.name;
    EXPECT_EQ(s->explicit_alias_source_available, c.alias_file) << c.name;
  }
}

// An absolute artifact path is used as it is, not joined to the target root.
TEST(GraphStatus, AbsoluteArtifactPathStandsForItself) {
  GraphTarget t;
  quor::testing::TempDir elsewhere;
  write_file(elsewhere / "map.json", "{}");
  auto req = t.request();
  req.artifact_path = (elsewhere / "map.json").string();
  ASSERT_TRUE(persist_repo_graph(req));
  auto s = get_repo_graph_status(t.root_text());
  ASSERT_TRUE(s);
  EXPECT_TRUE(s->compatibility_export_ready);
}

TEST(GraphStatus, UndecodableLatestRowFailsWithItsContext) {
  GraphTarget t;
  ASSERT_TRUE(persist_repo_graph(t.request()));
  // A text value in node_count makes the latest revision row fail to decode.
  t.exec("UPDATE repo_graph_revisions SET node_count = 'many'");
  auto s = get_repo_graph_status(t.root_text());
  ASSERT_FALSE(s);
  // The reported message is the context added to the error, not the column decoding error beneath
  // it.
  EXPECT_EQ(s.error().message(), "failed to load normalized repo graph status");
}

TEST(GraphStatus, BlankRootIsRefused) {
  // A root made only of spaces is refused, just like an empty one.
  auto s = get_repo_graph_status("  ");
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(), "target_root is required");
}

}  // namespace
}  // namespace quor::db
