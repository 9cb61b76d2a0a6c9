/*
 * Tests how module ids, node paths and symbols become lookup aliases, how duplicate aliases are
 * folded, and how persist_repo_graph stores them in repo_graph_aliases. The pure functions
 * normalize_module_alias, module_aliases, node_aliases and dedupe_aliases are checked directly
 * from case tables. The fixture tests then persist graphs through a GraphTarget and read the rows
 * back with SQL. They also cover the optional repo-local alias file, which adds explicit aliases
 * or makes the whole persistence fail when it can't be read.
 */
#include "graph/aliases.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "graph/fixtures.h"
#include "graph/persist.h"

namespace quor::db {
namespace {

using quor::testing::graph_module;
using quor::testing::graph_node;
using quor::testing::GraphTarget;
using quor::testing::write_file;

TEST(NormalizeModuleAlias, Cases) {
  struct Case {
    const char* name;
    std::string in;
    std::string out;
  };
  const Case cases[] = {
      {"last piece, separators dropped", "pkg/My-Cool_Mod", "mycoolmod"},
      {"blanks around", "  a/B-c  ", "bc"},
      {"unicode blanks around", "\u00a0x/Foo\u3000", "foo"},
      {"no slash", "Core_Lib", "corelib"},
      {"trailing slash", "a/b/", ""},
      {"separators only", "-_-", ""},
      {"non-ASCII capitals", "x/\u00c4\u00d6\u00dc", "\u00e4\u00f6\u00fc"},
      {"final sigma", "\u039f\u0394\u039f\u03a3", "\u03bf\u03b4\u03bf\u03c2"},
      {"dotted capital I", "\u0130x", "i\u0307x"},
  };
  for (const auto& c : cases) EXPECT_EQ(normalize_module_alias(c.in), c.out) << c.name;
}

// "kind value confidence source" per kept alias.
std::vector<std::string> describe(const std::vector<AliasCandidate>& aliases) {
  std::vector<std::string> out;
  for (const auto& a : aliases) {
    out.push_back(a.alias_kind + " " + a.alias_value + " " + std::to_string(a.confidence) + " " +
                  a.source);
  }
  return out;
}

// Module aliases come in fixed tiers: canonical-id 100, package-id 95, basename 90, normalized 80,
// and one path-segment at 70 per piece. For "a//b/" the empty basename, its empty normalized form
// and the empty pieces give no rows, and for "a/a" segment "a" is kept once. Node aliases use path
// 100, path-basename 60, path-normalized 50, symbol 100 and symbol-normalized 70.
TEST(DerivedAliases, ModulesAndNodes) {
  struct Case {
    const char* name;
    std::vector<AliasCandidate> aliases;
    std::vector<std::string> expected;
  };
  const Case cases[] = {
      {"module pkg/core",
       module_aliases(graph_module("pkg/core")),
       {"canonical-id pkg/core 100 module-id", "package-id pkg/core 95 package-id",
        "basename core 90 basename", "normalized core 80 normalized",
        "path-segment pkg 70 path-segment", "path-segment core 70 path-segment"}},
      {"module a/a repeats a segment",
       module_aliases(graph_module("a/a")),
       {"canonical-id a/a 100 module-id", "package-id a/a 95 package-id", "basename a 90 basename",
        "normalized a 80 normalized", "path-segment a 70 path-segment"}},
      {"module a//b/ has empty pieces",
       module_aliases(graph_module("a//b/")),
       {"canonical-id a//b/ 100 module-id", "package-id a//b/ 95 package-id",
        "path-segment a 70 path-segment", "path-segment b 70 path-segment"}},
      {"node with path and symbol",
       node_aliases(graph_node("n", "file", "src/My-File.ts", {}, "Do_Thing")),
       {"path src/My-File.ts 100 path", "basename My-File.ts 60 path-basename",
        "normalized myfile.ts 50 path-normalized", "symbol Do_Thing 100 symbol",
        "normalized dothing 70 symbol-normalized"}},
      {"node whose normalized values collide",
       node_aliases(graph_node("n", "file", "x/Foo", {}, "foo")),
       {"path x/Foo 100 path", "basename Foo 60 path-basename", "normalized foo 50 path-normalized",
        "symbol foo 100 symbol"}},
      {"node without path or symbol", node_aliases(graph_node("n")), {}},
  };
  for (const auto& c : cases) {
    // In the collision case, path-normalized "foo" at 50 comes before symbol-normalized "foo" at
    // 70, and the first one kept wins even though its confidence is lower.
    EXPECT_EQ(describe(dedupe_aliases(c.aliases)), c.expected) << c.name;
  }
}

// Dedupe keys on kind plus value exactly as given, so " a " and "a" are distinct. The second " a "
// (confidence 3) loses to the first, the whitespace-only " \t" is dropped, the same value under
// another kind survives, and input order is kept.
TEST(DedupeAliases, KeepsUntrimmedValuesAndComparesThemAsGiven) {
  auto kept =
      dedupe_aliases({alias("k", " a ", 1, "s"), alias("k", "a", 2, "s"), alias("k", " a ", 3, "s"),
                      alias("k", " \t", 4, "s"), alias("other", "a", 5, "s")});
  EXPECT_EQ(describe(kept), (std::vector<std::string>{"k  a  1 s", "k a 2 s", "other a 5 s"}));
}

// Fixture giving each test its own GraphTarget, whose request() builds persistence input and whose
// rows() and value() run SQL against the stored graph.
class AliasRowsTest : public ::testing::Test {
 protected:
  // Every alias row of the revision, in key order.
  std::vector<std::string> alias_rows(int64_t revision = 1) {
    std::vector<std::string> out;
    // COALESCE turns a missing module id into the text 'NULL' so that column can be joined like
    // the others, and the ORDER BY makes the comparison independent of insert order.
    for (const auto& r : target_.rows(
             "SELECT alias_kind, alias_value, canonical_node_id, "
             "COALESCE(canonical_module_id, 'NULL'), confidence, source FROM repo_graph_aliases "
             "WHERE graph_revision = " +
             std::to_string(revision) + " ORDER BY alias_kind, alias_value, canonical_node_id")) {
      out.push_back(*r[0] + "|" + *r[1] + "|" + *r[2] + "|" + *r[3] + "|" + *r[4] + "|" + *r[5]);
    }
    return out;
  }
  std::filesystem::path alias_file() const {
    return target_.root() / ".agent/context/graph-aliases.json";
  }
  GraphTarget target_;
};

// Module aliases are stored against node id "module:" plus the module id, with that id as their
// module. Node aliases carry the node's own module, or NULL when it has none, as for README, whose
// slash-free path is also its basename.
TEST_F(AliasRowsTest, ModuleAndNodeAliasesAreStoredWithTheirCanonicalIds) {
  auto persisted = persist_repo_graph(
      target_.request({graph_node("n1", "file", "src/My-File.ts", "pkg/core", "Do_Thing"),
                       graph_node("n2", "file", "README")},
                      {}, {graph_module("pkg/core")}));
  ASSERT_TRUE(persisted) << persisted.error().message();
  EXPECT_EQ(alias_rows(), (std::vector<std::string>{
                              "basename|My-File.ts|n1|pkg/core|60|path-basename",
                              "basename|README|n2|NULL|60|path-basename",
                              "basename|core|module:pkg/core|pkg/core|90|basename",
                              "canonical-id|pkg/core|module:pkg/core|pkg/core|100|module-id",
                              "normalized|core|module:pkg/core|pkg/core|80|normalized",
                              "normalized|dothing|n1|pkg/core|70|symbol-normalized",
                              "normalized|myfile.ts|n1|pkg/core|50|path-normalized",
                              "normalized|readme|n2|NULL|50|path-normalized",
                              "package-id|pkg/core|module:pkg/core|pkg/core|95|package-id",
                              "path|README|n2|NULL|100|path",
                              "path|src/My-File.ts|n1|pkg/core|100|path",
                              "path-segment|core|module:pkg/core|pkg/core|70|path-segment",
                              "path-segment|pkg|module:pkg/core|pkg/core|70|path-segment",
                              "symbol|Do_Thing|n1|pkg/core|100|symbol",
                          }));
}

TEST_F(AliasRowsTest, ModuleAliasWinsOverTheSameAliasOfANodeNamedLikeIt) {
  // The node "module:m" derives basename "m" for itself, which module m wrote first.
  ASSERT_TRUE(persist_repo_graph(
      target_.request({graph_node("module:m", "file", "x/m")}, {}, {graph_module("m")})));
  // Both writers produce the row (basename, m, module:m). Only the module's confidence 90 remains,
  // so the node's later alias at 60 does not replace it.
  EXPECT_EQ(target_.value("SELECT confidence || ' ' || source FROM repo_graph_aliases WHERE "
                          "alias_kind = 'basename' AND alias_value = 'm'"),
            "90 basename");
}

// Only string values under the top-level "modules" object become explicit aliases at 92 pointing
// to "module:" plus the value. The number under "n", the blank key " " and the unrelated "other"
// member are skipped, and for the repeated key "z" the later value "b" is stored. The target
// module need not be in the request, which has none.
TEST_F(AliasRowsTest, ExplicitFileAddsStringMembersOfModules) {
  write_file(alias_file(),
             R"({"other":1,"modules":{"n":5,"core-lib":"pkg/core"," ":"x","z":"a","z":"b"}})");
  ASSERT_TRUE(persist_repo_graph(target_.request()));
  EXPECT_EQ(alias_rows(), (std::vector<std::string>{
                              "explicit|core-lib|module:pkg/core|pkg/core|92|repo-local-alias-file",
                              "explicit|z|module:b|b|92|repo-local-alias-file",
                          }));
}

// Other shapes are accepted and add nothing: a top-level array, an object without "modules", an
// array under "modules", or a bare number. Each text also serves as its node's id.
TEST_F(AliasRowsTest, ExplicitFileWithoutModulesObjectGivesNoAliases) {
  for (const char* text : {R"(["modules"])", R"({"aliases":{}})", R"({"modules":["a"]})", "5"}) {
    write_file(alias_file(), text);
    auto persisted = persist_repo_graph(target_.request({graph_node(text)}));
    ASSERT_TRUE(persisted) << text << ": " << persisted.error().message();
    EXPECT_EQ(target_.value("SELECT COUNT(*) FROM repo_graph_aliases WHERE alias_kind = "
                            "'explicit'"),
              "0")
        << text;
  }
}

// Each way the file can be unreadable must fail the whole persistence with one message naming the
// path. It must also leave no revision row and no alias row, even though a node and a module were
// given.
TEST_F(AliasRowsTest, UnreadableExplicitFileFailsThePersistence) {
  struct Case {
    const char* name;
    void (*plant)(const std::filesystem::path&);
  };
  const Case cases[] = {
      {"not JSON", [](const std::filesystem::path& p) { write_file(p, "{modules"); }},
      {"trailing text", [](const std::filesystem::path& p) { write_file(p, "{} x"); }},
      {"not UTF-8", [](const std::filesystem::path& p) { write_file(p, "{\"a\":\"\xff\"}"); }},
      {"a directory",
       [](const std::filesystem::path& p) { std::filesystem::create_directories(p); }},
      // Without a writer, opening a FIFO would wait forever inside the write transaction.
      {"a FIFO",
       [](const std::filesystem::path& p) {
         std::filesystem::create_directories(p.parent_path());
         ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0);
       }},
  };
  const std::string expected = "failed to read " + alias_file().string();
  for (const auto& c : cases) {
    // Clears whatever the previous case planted, including a directory, before planting the next
    // one.
    std::filesystem::remove_all(alias_file());
    c.plant(alias_file());
    auto persisted =
        persist_repo_graph(target_.request({graph_node("n")}, {}, {graph_module("m")}));
    ASSERT_FALSE(persisted) << c.name;
    EXPECT_EQ(persisted.error().message(), expected) << c.name;
    // Zero revisions shows that the graph's other writes were not kept either, not only the
    // aliases.
    EXPECT_EQ(target_.value("SELECT COUNT(*) FROM repo_graph_revisions"), "0") << c.name;
    EXPECT_EQ(target_.value("SELECT COUNT(*) FROM repo_graph_aliases"), "0") << c.name;
  }
}

}  // namespace
}  // namespace quor::db
