// Names and paths that clients send (output names, graph artifact and node
// paths) never make the daemon write outside the target's ".agent" directory,
// nor over its database; a file planted as a symbolic link is replaced, not
// written through.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "support/daemon_harness.h"
#include "support/file_tree.h"
#include "support/history_check.h"
#include "support/state_digest.h"
#include "support/temp_dir.h"

namespace quor::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::string_literals;

// Walks both maps in key order and lists each path added or whose content differs, then each path
// that disappeared; an empty vector means the two trees match.
std::vector<std::string> changes(const std::map<std::string, std::string>& before,
                                 const std::map<std::string, std::string>& after) {
  std::vector<std::string> lines;
  for (const auto& [path, what] : after) {
    auto b = before.find(path);
    if (b == before.end()) {
      lines.push_back("created " + path);
    } else if (b->second != what) {
      lines.push_back("changed " + path);
    }
  }
  for (const auto& [path, what] : before)
    if (!after.contains(path)) lines.push_back("removed " + path);
  return lines;
}

// Each test gets its own daemon and a sandbox holding the target repo beside an outside directory;
// the constructor opens the target, so every route the tests call finds it already open.
class ClientPathsTest : public ::testing::Test {
 protected:
  ClientPathsTest()
      : sandbox_(daemon_.dir() / "sandbox"),
        root_(sandbox_ / "repo"),
        outside_(sandbox_ / "outside") {
    fs::create_directories(root_ / "src");
    write_file(outside_ / "keep.json", "original\n");
    write_file(root_ / "src" / "a.ts", "code\n");
    EXPECT_EQ(post("/open-target", "{" + target() + "}").status, 200);
  }
  std::string target() const { return R"("targetRoot":)" + quoted_json(root_.string()); }
  HttpResponse post(const std::string& path, const std::string& body) {
    return daemon_.post_json(path, body);
  }
  std::map<std::string, std::string> outside_agent() const {
    // The tree is read from the sandbox, which holds both the repo and the outside directory, so a
    // path that climbs out of the target with .. still lands inside what is compared.
    return file_tree(sandbox_, root_ / ".agent");
  }
  // Checks that the runtime database passes SQLite's integrity check and that a snapshot of the
  // target can still be fetched.
  void expect_store_whole() {
    EXPECT_EQ(db_value(runtime_db_of(root_), "PRAGMA integrity_check"), "ok");
    EXPECT_EQ(daemon_.get("/runtime-snapshot?targetRoot=" + url_encode(root_.string())).status,
              200);
  }

  DaemonHarness daemon_;
  // Declared after daemon_, so they are initialized after it; the constructor's initializer list
  // reads daemon_.dir() to build them.
  fs::path sandbox_, root_, outside_;
};

TEST_F(ClientPathsTest, OutputNamesNeverWriteOutsideTheAgentDirectory) {
  // Dot segments, absolute paths into outside, backslash and percent-encoded traversal, names
  // carrying an embedded NUL (the s suffix keeps the NUL in the string), the database's own name
  // and an overlong name.
  const std::string names[] = {
      "",
      ".",
      "..",
      "/",
      "../x",
      "../../x",
      "../../../outside/keep",
      "../../../outside/new",
      outside_.string() + "/keep",
      outside_.string() + "/new",
      "a/../../../../outside/keep",
      "execution-state/../../../outside/keep",
      "..\\..\\..\\outside\\keep",
      "runtime.sqlite3\0"s,
      "runtime.sqlite3\0/../../../outside/keep"s,
      "../state/runtime.sqlite3",
      "%2e%2e/%2e%2e/%2e%2e/outside/keep",
      std::string(300, 'n'),
  };
  const auto before = outside_agent();
  // The first 16 bytes of the database file, compared at the end to show that no name led the
  // daemon to overwrite its start.
  const std::string db_before = read_file(runtime_db_of(root_)).substr(0, 16);
  for (const std::string& name : names) {
    SCOPED_TRACE(quoted_json(name));
    // The same name wrapped as a one-element JSON array for the routes that take lists of outputs.
    const std::string list = "[" + quoted_json(name) + "]";
    const HttpResponse persist =
        post("/persist-derived-output",
             "{" + target() + R"(,"outputName":)" + quoted_json(name) + R"(,"payload":{"x":1}})");
    // Any status is accepted for persist, which may refuse a bad name; the check is only that a
    // response came back, while transition and materialize must answer 200 for every name.
    EXPECT_NE(persist.status, 0);
    const HttpResponse transition =
        post("/transition-execution-state",
             "{" + target() + R"(,"eventType":"e","lifecycle":"running","invalidateOutputs":)" +
                 list + R"(,"materializeOutputs":)" + list + "}");
    EXPECT_EQ(transition.status, 200) << transition.body;
    const HttpResponse materialize =
        post("/materialize-derived-outputs", "{" + target() + R"(,"outputs":)" + list + "}");
    EXPECT_EQ(materialize.status, 200) << materialize.body;
    // Checked after every name, so the scoped trace names the input that wrote outside.
    EXPECT_EQ(changes(before, outside_agent()), std::vector<std::string>{});
  }
  EXPECT_EQ(read_file(runtime_db_of(root_)).substr(0, 16), db_before);
  expect_store_whole();
}

TEST_F(ClientPathsTest, GraphPathsAreStoredNeverWritten) {
  // Each path is sent both as the artifact path and as a node's path; the routes must store it as
  // data, with no file created or changed outside.
  const std::string paths[] = {
      "../../outside/keep.json",
      outside_.string() + "/keep.json",
      outside_.string() + "/new.json",
      ".agent/state/runtime.sqlite3",
      "../../../../../../../../etc/passwd",
  };
  const auto before = outside_agent();
  // Gives each node a distinct id across the loop.
  int n = 0;
  for (const std::string& path : paths) {
    SCOPED_TRACE(path);
    const std::string node = R"({"nodeId":"n)" + std::to_string(n++) +
                             R"(","nodeKind":"file","path":)" + quoted_json(path) +
                             R"(,"displayLabel":"x","attributes":null})";
    const HttpResponse r = post(
        "/repo-graph", "{" + target() + R"(,"sourceKind":"scan","compatibilityArtifacts":{},)" +
                           R"("artifactPath":)" + quoted_json(path) + R"(,"nodes":[)" + node +
                           R"(],"edges":[],"modules":[]})");
    EXPECT_EQ(r.status, 200) << r.body;
    // The path is URL-encoded so that it travels as one query value to both lookup routes.
    const std::string q = "?targetRoot=" + url_encode(root_.string()) + "&path=" + url_encode(path);
    EXPECT_EQ(daemon_.get("/repo-graph/file" + q).status, 200);
    EXPECT_EQ(daemon_.get("/repo-graph/status" + q).status, 200);
    EXPECT_EQ(changes(before, outside_agent()), std::vector<std::string>{});
  }
  expect_store_whole();
}

// A link left in the state directory (by anyone who can write the repository,
// e.g. committed in a clone) is never written through: the write fails and the
// file it points to stays as it was.
TEST_F(ClientPathsTest, PlantedLinksAreNeverWrittenThrough) {
  // Each case plants a link at the file one route writes and then calls that route; cases and
  // routes pair by index.
  const fs::path state = root_ / ".agent" / "state";
  const std::pair<const char*, std::string> cases[] = {
      {"execution-state.json", R"(,"eventType":"e","lifecycle":"running"})"},
      {"workflow.json", R"(,"outputs":["workflow"]})"},
      {"mine.json", R"(,"outputName":"mine","payload":{"x":1}})"},
  };
  const char* routes[] = {"/transition-execution-state", "/materialize-derived-outputs",
                          "/persist-derived-output"};
  const auto before = outside_agent();
  for (size_t i = 0; i < std::size(cases); ++i) {
    const auto& [file, rest] = cases[i];
    SCOPED_TRACE(file);
    // Any real file is removed first, because create_symlink fails when the name already exists.
    fs::remove(state / file);
    fs::create_symlink(outside_ / "keep.json", state / file);
    const HttpResponse r = post(routes[i], "{" + target() + rest);
    EXPECT_EQ(r.status, 500) << r.body;
    // The operating system's error text for following too many links is passed back as the body.
    EXPECT_EQ(r.body, "Too many levels of symbolic links (os error 40)");
    // The link stays in place after the failed write, and the tree outside is unchanged.
    EXPECT_TRUE(fs::is_symlink(state / file));
    EXPECT_EQ(changes(before, outside_agent()), std::vector<std::string>{});
  }
  // After all three routes the link's target still holds its original content.
  EXPECT_EQ(read_file(outside_ / "keep.json"), "original\n");
}

}  // namespace
}  // namespace quor::testing
