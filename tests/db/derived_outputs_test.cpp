/*
 * Tests the derived-output operations on a temporary target root: materialising named outputs,
 * refreshing them, and persisting a caller's payload under an output name. Each operation takes a
 * request naming the root, registers the root's database first, writes JSON files under
 * .agent/state, and answers a runtime snapshot. In that snapshot each output's row reports whether
 * it is fresh, stale or in error. The fixture's sql helper alters the same database between calls,
 * and the tests then check files on disk and freshness rows together.
 */
#include "db/derived_outputs.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "db/outputs.h"
#include "db/registration.h"
#include "db/snapshot.h"
#include "models/json_record.h"
#include "store/schema.h"
#include "support/temp_dir.h"

namespace quor::db {
namespace {

namespace fs = std::filesystem;
using quor::testing::read_file;
using quor::testing::TempDir;

class DerivedOutputsTest : public ::testing::Test {
 protected:
  // Path of a named file under the root's .agent/state directory.
  fs::path file(const std::string& name) const { return dir_.path() / ".agent" / "state" / name; }

  // Materialises the named outputs and returns the snapshot. On error it records a non-fatal
  // failure and returns an empty snapshot, so the test can continue.
  RuntimeSnapshot materialize(std::vector<std::string> outputs) {
    auto s = materialize_derived_outputs({dir_.str(), std::move(outputs)});
    EXPECT_TRUE(s) << s.error().message();
    return s ? *s : RuntimeSnapshot{};
  }

  // Parses the payload text and persists it under name. A payload that does not parse fails the
  // test and is sent as a default value. Without source_revision, the current state revision is
  // recorded.
  Result<RuntimeSnapshot> persist(std::string name, std::string_view payload,
                                  std::optional<int64_t> source_revision = std::nullopt) {
    auto value = json::read_stored<json::Value>(payload);
    EXPECT_TRUE(value) << payload;
    return persist_derived_output(
        {dir_.str(), std::move(name), value ? *value : json::Value(), source_revision});
  }

  // Runs one SQL statement on the root's database after making sure it is initialised, so a test
  // can alter tables before any operation has run.
  void sql(const std::string& statement) {
    auto conn = open_connection(dir_.path());
    ASSERT_TRUE(conn) << conn.error().message();
    auto id = ensure_initialized(*conn, dir_.path(), std::nullopt, std::nullopt, std::nullopt);
    ASSERT_TRUE(id) << id.error().message();
    auto done = conn->execute(statement, {});
    ASSERT_TRUE(done) << done.error().message();
  }

  // Finds a freshness row by output name, or nullopt when the snapshot has none.
  static std::optional<DerivedOutputStatus> row(const RuntimeSnapshot& s, std::string_view name) {
    for (const auto& r : s.derived_freshness)
      if (r.output_name == name) return r;
    return std::nullopt;
  }

  TempDir dir_;
};

// An empty list still bootstraps the root: the snapshot holds seven rows, all stale, at revision
// 0, and no output file is written.
TEST_F(DerivedOutputsTest, MaterializeEmptyListAnswersSnapshot) {
  const RuntimeSnapshot s = materialize({});
  EXPECT_EQ(s.target_root, dir_.str());
  EXPECT_EQ(s.revision, 0);
  ASSERT_EQ(s.derived_freshness.size(), 7u);
  for (const auto& r : s.derived_freshness) EXPECT_EQ(r.freshness, "stale") << r.output_name;
  EXPECT_FALSE(fs::exists(file("execution-state.json")));
}

// A repeated name is harmless. An unknown name gets a row with freshness "error" instead of
// failing the whole call.
TEST_F(DerivedOutputsTest, MaterializeRepeatedAndUnknownNames) {
  const RuntimeSnapshot s = materialize({"workflow", "custom-report", "workflow"});
  EXPECT_EQ(row(s, "workflow")->freshness, "fresh");
  auto custom = row(s, "custom-report");
  ASSERT_TRUE(custom);
  EXPECT_EQ(custom->freshness, "error");
  EXPECT_EQ(custom->last_error, "materialization is not implemented for custom-report");
  // Rows stay in byte order of their names, the extra one included.
  std::vector<std::string> names;
  for (const auto& r : s.derived_freshness) names.push_back(r.output_name);
  EXPECT_EQ(names,
            (std::vector<std::string>{"custom-report", "decision-logic", "execution-events",
                                      "execution-plan", "execution-state", "repo-control-snapshot",
                                      "runtime-lifecycle", "workflow"}));
}

// A directory at workflow.json makes that write fail, and the call answers the OS error.
// execution-state, listed before it, was already written, so outputs are written in request order
// and a later failure leaves earlier files in place.
TEST_F(DerivedOutputsTest, MaterializeFailureAnswersTheError) {
  materialize({});  // bootstrap first: the import would read the directory
  fs::create_directories(file("workflow.json"));
  auto s = materialize_derived_outputs({dir_.str(), {"execution-state", "workflow"}});
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(), "Is a directory (os error 21)");
  EXPECT_TRUE(fs::is_regular_file(file("execution-state.json")));
}

TEST_F(DerivedOutputsTest, RefreshLeavesRepoControlSnapshotAlone) {
  materialize(all_output_names());
  // Every row is marked stale and one file removed, so the refresh must rewrite each refreshable
  // output. repo-control-snapshot is not among them, so it stays stale and absent.
  sql("UPDATE derived_outputs SET freshness = 'stale', invalidated_at = '2026-01-01T00:00:00Z'");
  fs::remove(file("repo-control-snapshot.json"));
  auto s = refresh_derived_outputs({dir_.str()});
  ASSERT_TRUE(s) << s.error().message();
  for (const std::string& name : refresh_output_names()) {
    SCOPED_TRACE(name);
    EXPECT_EQ(row(*s, name)->freshness, "fresh");
    EXPECT_TRUE(fs::is_regular_file(output_path(dir_.path(), name)));
  }
  EXPECT_EQ(row(*s, "repo-control-snapshot")->freshness, "stale");
  EXPECT_FALSE(fs::exists(file("repo-control-snapshot.json")));
}

TEST_F(DerivedOutputsTest, RefreshNormalisesTheRoot) {
  // The blanks around the root and the trailing "/." are dropped, so the snapshot names the plain
  // root.
  auto s = refresh_derived_outputs({"  " + dir_.str() + "/. "});
  ASSERT_TRUE(s) << s.error().message();
  EXPECT_EQ(s->target_root, dir_.str());
  EXPECT_TRUE(fs::is_regular_file(file("workflow.json")));
}

// A root of one space, an empty root and a newline all count as blank.
TEST_F(DerivedOutputsTest, BlankRootIsRefusedByEveryOperation) {
  json::Value payload;
  const std::vector<std::pair<const char*, Result<RuntimeSnapshot>>> results = {
      {"materialize", materialize_derived_outputs({" ", {"workflow"}})},
      {"refresh", refresh_derived_outputs({""})},
      {"persist", persist_derived_output({"\n", "workflow", payload, std::nullopt})},
  };
  for (const auto& [name, result] : results) {
    SCOPED_TRACE(name);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message(), "target_root is required");
  }
}

// Setting revision 3 directly gives the value that a persist without an explicit revision must
// record. An explicit 42 overrides it, and a fresh row carries no invalidated_at.
TEST_F(DerivedOutputsTest, PersistRecordsGivenOrCurrentRevision) {
  sql("UPDATE execution_state SET revision = 3");
  auto without = persist("workflow", R"({"k":1})");
  ASSERT_TRUE(without) << without.error().message();
  EXPECT_EQ(row(*without, "workflow")->freshness, "fresh");
  EXPECT_EQ(row(*without, "workflow")->source_revision, 3);

  auto with = persist("execution-plan", R"({"k":2})", 42);
  ASSERT_TRUE(with) << with.error().message();
  EXPECT_EQ(row(*with, "execution-plan")->freshness, "fresh");
  EXPECT_EQ(row(*with, "execution-plan")->source_revision, 42);
  EXPECT_FALSE(row(*with, "execution-plan")->invalidated_at.has_value());
}

// Each file is pretty-printed with a two-space indent, sorted keys and a trailing newline.
// execution-events is written to a .ndjson file with the same printing, and 1e16 is written as
// 1e+16.
TEST_F(DerivedOutputsTest, PersistWritesPayloadPrettySorted) {
  struct Case {
    const char* output;
    const char* payload;
    const char* file;
    const char* text;
  };
  const Case cases[] = {
      {"null-output", "null", "null-output.json", "null\n"},
      {"object-output", R"({"z":[1,{"y":true,"x":null}],"a":"s"})", "object-output.json",
       "{\n  \"a\": \"s\",\n  \"z\": [\n    1,\n    {\n      \"x\": null,\n      \"y\": true\n    "
       "}\n  ]\n}\n"},
      {"execution-events", "[]", "execution-events.ndjson", "[]\n"},
      {"float-output", "1e16", "float-output.json", "1e+16\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.output);
    auto s = persist(c.output, c.payload);
    ASSERT_TRUE(s) << s.error().message();
    EXPECT_EQ(read_file(file(c.file)), c.text);
    EXPECT_EQ(row(*s, c.output)->freshness, "fresh");
  }
}

// A payload persisted under a known output name is overwritten by the next materialisation, whose
// document starts with artifactType.
TEST_F(DerivedOutputsTest, PersistedKnownOutputIsReplacedByNextMaterialisation) {
  ASSERT_TRUE(persist("workflow", R"({"mine":true})"));
  EXPECT_EQ(read_file(file("workflow.json")), "{\n  \"mine\": true\n}\n");
  materialize({"workflow"});
  EXPECT_TRUE(read_file(file("workflow.json")).starts_with("{\n  \"artifactType\": "));
}

TEST_F(DerivedOutputsTest, PersistRefusesNamesThatAreNotPlain) {
  const RuntimeSnapshot before = materialize({"workflow"});
  const std::string workflow_text = read_file(file("workflow.json"));
  for (const char* name : {"", ".", "..", "a/b", "/etc/passwd", "../escape", "x/"}) {
    SCOPED_TRACE(name);
    auto s = persist(name, R"({"evil":true})");
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().message(),
              "invalid output name \"" + std::string(name) +
                  "\": an output name must not be empty, \".\" or \"..\", nor contain \"/\"");
  }
  EXPECT_FALSE(fs::exists(dir_.path() / ".agent" / "escape.json"));
  EXPECT_FALSE(fs::exists(file("a")));
  EXPECT_EQ(read_file(file("workflow.json")), workflow_text);
  auto after = get_runtime_snapshot(dir_.str());
  ASSERT_TRUE(after);
  EXPECT_EQ(after->derived_freshness, before.derived_freshness);
}

// The explicit lengths 16 and 22 keep the NUL and anything after it inside each string. After both
// refusals the database file still starts with the SQLite header and no state file exists.
TEST_F(DerivedOutputsTest, PersistRefusesNulInNameWithoutTouchingAnyFile) {
  const RuntimeSnapshot before = materialize({});
  // Cut at the NUL, these names would overwrite the database and the state file.
  for (std::string name :
       {std::string("runtime.sqlite3\0", 16), std::string("execution-state.json\0x", 22)}) {
    SCOPED_TRACE(name.substr(0, name.find('\0')));
    auto s = persist(name, R"({"evil":true})");
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().message(), "file name contained an unexpected NUL byte");
  }
  EXPECT_TRUE(read_file(runtime_db_path(dir_.path())).starts_with("SQLite format 3"));
  EXPECT_FALSE(fs::exists(file("execution-state.json")));
  auto after = get_runtime_snapshot(dir_.str());
  ASSERT_TRUE(after) << after.error().message();
  EXPECT_EQ(after->derived_freshness, before.derived_freshness);
}

// Even on a new root the refusal leaves only the seven rows that registration creates.
TEST(DerivedOutputsNewRootTest, RefusedNameOnNewRootWritesNoOutput) {
  // Registration runs first, as for every operation; the refused name gets neither
  // a file nor a row of its own.
  TempDir dir;
  auto s = persist_derived_output({dir.str(), "..", json::Value(1), std::nullopt});
  ASSERT_FALSE(s);
  EXPECT_FALSE(fs::exists(dir.path() / ".agent" / "state" / "...json"));
  EXPECT_FALSE(fs::exists(dir.path() / ".agent" / "..json"));
  auto after = get_runtime_snapshot(dir.str());
  ASSERT_TRUE(after);
  EXPECT_EQ(after->derived_freshness.size(), 7u);
}

}  // namespace
}  // namespace quor::db
