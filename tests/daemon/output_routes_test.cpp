/*
 * Drives the three derived-output routes end to end through a DaemonHarness. Each test uses a
 * fresh "repo" directory under the harness's temporary directory. The tests check the snapshot
 * answer and its per-output freshness rows, the files written under .agent/state, the plain-text
 * 500 failures, the 422 body refusals and the 405 answer to GET.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "models/json_record.h"
#include "models/json_writer.h"
#include "support/daemon_harness.h"
#include "support/temp_dir.h"

namespace quor::daemon {
namespace {

namespace fs = std::filesystem;
using quor::testing::DaemonHarness;
using quor::testing::HttpResponse;
using quor::testing::read_file;

// Quotes a text as a JSON string.
std::string quoted(const std::string& text) {
  // Uses the same JSON string writer as the models, so a path with characters that need escaping
  // appears in the expected text exactly as the daemon writes it.
  std::string out;
  json::append_string(out, text);
  return out;
}

class OutputRoutesTest : public ::testing::Test {
 protected:
  OutputRoutesTest() {
    // The root is created up front, so the routes get an existing target directory.
    root_ = daemon_.dir().path() / "repo";
    fs::create_directories(root_);
  }

  // The place where the routes write an output named name.
  fs::path file(const std::string& name) const { return root_ / ".agent" / "state" / name; }
  std::string root_json() const { return quoted(root_.string()); }

  HttpResponse post(std::string_view path, const std::string& body) {
    return daemon_.post_json(path, body);
  }

  // The freshness row of `name` in a snapshot answer, written compactly.
  static std::string freshness_of(const HttpResponse& r, std::string_view name) {
    // Returns marker texts instead of failing, so a missing or malformed row shows up inside the
    // EXPECT_EQ message rather than as a crash. Only the first row with a matching outputName is
    // used.
    auto v = json::read_stored<json::Value>(r.body);
    if (!v) return "<not json>";
    const json::Value* rows = v->find("derivedFreshness");
    if (!rows || !rows->is_array()) return "<no rows>";
    for (const json::Value& row : rows->as_array()) {
      const json::Value* n = row.find("outputName");
      if (n && n->is_string() && n->as_string() == name) return json::write(row);
    }
    return "<no row>";
  }

  DaemonHarness daemon_;
  fs::path root_;
};

// An unknown output does not fail the request. It gets an "error" row, while "workflow" is still
// written.
TEST_F(OutputRoutesTest, MaterializeAnswersSnapshotWithErrorRow) {
  const HttpResponse r =
      post("/materialize-derived-outputs",
           R"({"targetRoot":)" + root_json() + R"(,"outputs":["workflow","no-such-output"]})");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.header("content-type"), "application/json");
  EXPECT_TRUE(r.body.starts_with(R"({"artifacts":{},"blockedBy":[],"decision":{)")) << r.body;
  // The error row's invalidatedAt is expected to equal the generatedAt of the workflow row from
  // the same answer, so the two rows share one timestamp. The expected text is built by reading
  // that value back out.
  EXPECT_EQ(
      freshness_of(r, "no-such-output"),
      R"({"freshness":"error","generatedAt":null,"invalidatedAt":)" +
          quoted(json::read_stored<json::Value>(freshness_of(r, "workflow"))
                     ->find("generatedAt")
                     ->as_string()) +
          R"(,"lastError":"materialization is not implemented for no-such-output","outputName":"no-such-output","path":)" +
          quoted((root_ / ".agent/state/no-such-output.json").string()) +
          R"(,"sourceRevision":null})");
  EXPECT_TRUE(fs::is_regular_file(file("workflow.json")));
}

// The payload is written with keys in sorted order ("a" before "b"), two-space indentation and a
// final newline, whatever order the request used. The row echoes sourceRevision 5.
TEST_F(OutputRoutesTest, PersistWritesPayloadAndFreshRow) {
  const HttpResponse r =
      post("/persist-derived-output",
           R"({"targetRoot":)" + root_json() +
               R"(,"outputName":"custom","payload":{"b":[1],"a":null},"sourceRevision":5})");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(read_file(file("custom.json")), "{\n  \"a\": null,\n  \"b\": [\n    1\n  ]\n}\n");
  const std::string row = freshness_of(r, "custom");
  EXPECT_TRUE(row.starts_with(R"({"freshness":"fresh","generatedAt":")")) << row;
  EXPECT_TRUE(row.ends_with(R"(,"sourceRevision":5})")) << row;
}

TEST_F(OutputRoutesTest, FailuresAnswer500WithTheMessage) {
  struct Case {
    const char* name;
    const char* path;
    std::string body;
    const char* message;
  };
  // A directory where decision-logic.json would be written makes refresh's write fail. This is the
  // source of the "Is a directory" case below.
  fs::create_directories(file("decision-logic.json"));
  // "  " is refused like "", so the root is trimmed before the required check. The expected
  // messages are the raw error texts, with no status prefix.
  const Case cases[] = {
      {"persist_dot_dot", "/persist-derived-output",
       R"({"targetRoot":)" + root_json() + R"(,"outputName":"..","payload":1})",
       R"(invalid output name "..": an output name must not be empty, "." or "..", nor contain "/")"},
      {"materialize_blank_root", "/materialize-derived-outputs",
       R"({"targetRoot":"  ","outputs":[]})", "target_root is required"},
      {"refresh_blank_root", "/refresh-derived-outputs", R"({"targetRoot":""})",
       "target_root is required"},
      {"refresh_write_fails", "/refresh-derived-outputs", R"({"targetRoot":)" + root_json() + "}",
       "Is a directory (os error 21)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const HttpResponse r = post(c.path, c.body);
    EXPECT_EQ(r.status, 500);
    EXPECT_EQ(r.header("content-type"), "text/plain; charset=utf-8");
    EXPECT_EQ(r.body, c.message);
  }
}

// The body may be a JSON array holding the root instead of an object. Refresh writes
// execution-plan.json but not repo-control-snapshot.json, whose row stays stale.
TEST_F(OutputRoutesTest, RefreshReadsArrayForm) {
  const HttpResponse r = post("/refresh-derived-outputs", "[" + root_json() + "]");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_TRUE(fs::is_regular_file(file("execution-plan.json")));
  EXPECT_FALSE(fs::exists(file("repo-control-snapshot.json")));
  EXPECT_TRUE(freshness_of(r, "repo-control-snapshot").starts_with(R"({"freshness":"stale")"));
}

TEST_F(OutputRoutesTest, BodyRefusals) {
  const std::string body = R"({"targetRoot":)" + root_json() + R"(,"outputs":null})";
  const HttpResponse r = post("/materialize-derived-outputs", body);
  EXPECT_EQ(r.status, 422);
  // The column is body.size() - 1, which is the last character of "null" just before the closing
  // brace. The error is therefore placed at the end of the bad value.
  EXPECT_EQ(r.body,
            "Failed to deserialize the JSON body into the target type: outputs: invalid type: "
            "null, expected a sequence at line 1 column " +
                std::to_string(body.size() - 1));
  const std::string no_payload = R"({"targetRoot":"/r","outputName":"x"})";
  const HttpResponse missing = post("/persist-derived-output", no_payload);
  EXPECT_EQ(missing.status, 422);
  // For a missing field the column is body.size(), the closing brace, because absence is only
  // known at the end of the object.
  EXPECT_EQ(missing.body,
            "Failed to deserialize the JSON body into the target type: missing field `payload` at "
            "line 1 column " +
                std::to_string(no_payload.size()));
}

// Each of these paths is registered for POST only, so a GET is refused by method with an Allow
// list of just POST.
TEST_F(OutputRoutesTest, RoutesArePostOnly) {
  for (const char* path :
       {"/materialize-derived-outputs", "/persist-derived-output", "/refresh-derived-outputs"}) {
    SCOPED_TRACE(path);
    const HttpResponse r = daemon_.get(path);
    EXPECT_EQ(r.status, 405);
    EXPECT_EQ(r.header("allow"), "POST");
  }
}

}  // namespace
}  // namespace quor::daemon
