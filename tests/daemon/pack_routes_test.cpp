// End to end: the pack routes of the real daemon.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "support/daemon_harness.h"
#include "support/sql_file.h"
#include "support/state_digest.h"

namespace quor::testing {
namespace {

// Builds the expected status body as literal text in a fixed key order, so comparing with it also
// pins the compact form and the order. The three optional fields go through optional_json.
std::string status_text(const std::string& root, const std::optional<std::string>& pack,
                        const std::optional<std::string>& source,
                        const std::optional<std::string>& updated_at) {
  return R"({"targetRoot":)" + quoted_json(root) + R"(,"selectedPackId":)" + optional_json(pack) +
         R"(,"selectedPackSource":)" + optional_json(source) + R"(,"updatedAt":)" +
         optional_json(updated_at) + "}";
}

TEST(PackRoutesTest, StatusIsWrittenDirectly) {
  DaemonHarness d;
  const auto root = d.dir().path() / "repo";
  std::filesystem::create_directories(root);
  // The root is sent with a space on each side. The answer names the root without them, so the
  // route trims it. Reading the status creates the runtime database as a side effect.
  const auto r = d.get("/repo-pack/status?targetRoot=" + url_encode(" " + root.string() + " "));
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.header("content-type"), "application/json");
  EXPECT_EQ(r.body, status_text(root.string(), std::nullopt, std::nullopt, std::nullopt));
  EXPECT_TRUE(std::filesystem::exists(runtime_db_of(root)));

  // HEAD gets the same 200 status with an empty body.
  const auto head = d.request("HEAD", "/repo-pack/status?targetRoot=" + url_encode(root.string()));
  EXPECT_EQ(head.status, 200);
  EXPECT_TRUE(head.body.empty());
}

TEST(PackRoutesTest, SetAndClearAnswerTheSnapshot) {
  DaemonHarness d;
  const auto root = d.dir().path() / "repo";
  std::filesystem::create_directories(root);
  const std::string target = R"({"targetRoot":)" + quoted_json(root.string());
  const std::string status_path = "/repo-pack/status?targetRoot=" + url_encode(root.string());

  // Set answers with the snapshot shape, not the status shape, and never includes the selectedPack
  // field. The decision carries the selection as its reason text.
  const auto set =
      d.post_json("/repo-pack/set", target + R"(,"packId":"pack-a","selectionSource":"cli"})");
  ASSERT_EQ(set.status, 200) << set.body;
  EXPECT_TRUE(set.body.starts_with(R"({"artifacts":{},"blockedBy":[],"decision":{)")) << set.body;
  EXPECT_EQ(set.body.find("selectedPack"), std::string::npos) << set.body;
  EXPECT_NE(set.body.find(R"("reason":"Selected MCP pack pack-a.")"), std::string::npos);

  SqlFile sql(runtime_db_of(root));
  // The selection's updated_at must equal the recorded_at of event revision 1. Setting the pack
  // writes both with one timestamp, and that timestamp is what status later reports.
  const auto when = sql.value("SELECT updated_at FROM repo_pack_selection");
  EXPECT_EQ(when, sql.value("SELECT recorded_at FROM execution_events WHERE revision = 1"));
  EXPECT_EQ(d.get(status_path).body, status_text(root.string(), "pack-a", "cli", when));

  // Clear records a repo-pack-cleared event, and status returns to all three fields null.
  const auto clear = d.post_json("/repo-pack/clear", target + "}");
  ASSERT_EQ(clear.status, 200) << clear.body;
  EXPECT_NE(clear.body.find(R"("eventType":"repo-pack-cleared")"), std::string::npos);
  EXPECT_EQ(d.get(status_path).body,
            status_text(root.string(), std::nullopt, std::nullopt, std::nullopt));
}

TEST(PackRoutesTest, RefusalsAndStoreFailures) {
  DaemonHarness d;
  // A missing packId is a 422 deserialize refusal, but a blank root passes deserialization and
  // fails in the store with 500. A status request with no query at all is a 400 query refusal.
  const auto missing = d.post_json("/repo-pack/set", R"({"targetRoot":"/x"})");
  EXPECT_EQ(missing.status, 422);
  EXPECT_TRUE(missing.body.starts_with(
      "Failed to deserialize the JSON body into the target type: missing field `packId`"))
      << missing.body;
  const auto blank = d.post_json("/repo-pack/clear", R"({"targetRoot":"  "})");
  EXPECT_EQ(blank.status, 500);
  EXPECT_EQ(blank.body, "target_root is required");
  const auto status = d.get("/repo-pack/status");
  EXPECT_EQ(status.status, 400);
  EXPECT_EQ(status.body, "Failed to deserialize query string: missing field `targetRoot`");
}

}  // namespace
}  // namespace quor::testing
