// A write that stops part-way (a full disk, a file-size limit) leaves a torn output
// file. Its row must then say "stale", never "fresh", until a whole write follows.
// The daemon runs with SIGXFSZ ignored and a lowered soft file-size limit, which an
// unprivileged parent can set and lift again: a write past the limit fails with
// EFBIG after filling the file up to it.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>

#include <filesystem>
#include <memory>
#include <string>

#include "support/daemon_harness.h"
#include "support/sql_file.h"
#include "support/state_digest.h"
#include "support/temp_dir.h"

namespace quor::testing {
namespace {

namespace fs = std::filesystem;

constexpr const char* kTooLarge = "File too large (os error 27)";

class TornOutputTest : public ::testing::Test {
 protected:
  TornOutputTest() {
    // Ignored signals stay ignored across fork and exec.
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    struct sigaction saved {};
    ::sigaction(SIGXFSZ, &ignore, &saved);
    daemon_ = std::make_unique<DaemonHarness>();
    ::sigaction(SIGXFSZ, &saved, nullptr);
    ::getrlimit(RLIMIT_FSIZE, &unlimited_);
    root_ = daemon_->dir() / "repo";
  }

  void limit_file_size(rlim_t bytes) {
    rlimit limited = unlimited_;
    limited.rlim_cur = bytes;
    ASSERT_EQ(::prlimit(daemon_->pid(), RLIMIT_FSIZE, &limited, nullptr), 0);
  }
  void lift_limit() { ASSERT_EQ(::prlimit(daemon_->pid(), RLIMIT_FSIZE, &unlimited_, nullptr), 0); }

  std::string target() const { return R"("targetRoot":)" + quoted_json(root_.string()); }
  fs::path file(const std::string& name) const { return root_ / ".agent/state" / name; }
  // Freshness and source revision of one output's row.
  SqlFile::Row row(const std::string& name) {
    return SqlFile(runtime_db_of(root_))
        .rows("SELECT freshness, source_revision FROM derived_outputs WHERE output_name = '" +
              name + "'")
        .at(0);
  }
  HttpResponse post(const std::string& path, const std::string& fields) {
    return daemon_->post_json(path, "{" + target() + "," + fields + "}");
  }
  HttpResponse materialize(const std::string& name) {
    return post("/materialize-derived-outputs", R"("outputs":[")" + name + R"("])");
  }
  // The largest file of the database: a limit above it lets SQLite write.
  uintmax_t database_size() const {
    uintmax_t size = 0;
    for (const char* suffix : {"", "-wal"}) {
      const fs::path p = runtime_db_of(root_).string() + suffix;
      if (fs::exists(p)) size = std::max(size, fs::file_size(p));
    }
    return size;
  }

  std::unique_ptr<DaemonHarness> daemon_;
  rlimit unlimited_{};
  fs::path root_;
};

TEST_F(TornOutputTest, PersistCutShortLeavesTheRowStale) {
  ASSERT_EQ(post("/persist-derived-output", R"("outputName":"workflow","payload":{"small":true},)"
                                            R"("sourceRevision":7)")
                .status,
            200);
  ASSERT_EQ(row("workflow"), (SqlFile::Row{"fresh", "7"}));

  constexpr rlim_t kLimit = 256 << 10;
  const std::string payload =
      R"("outputName":"workflow","payload":{"big":")" + std::string(2 * kLimit, 'x') + R"("})";
  const std::string whole = "{\n  \"big\": \"" + std::string(2 * kLimit, 'x') + "\"\n}\n";
  limit_file_size(kLimit);
  HttpResponse cut = post("/persist-derived-output", payload);
  EXPECT_EQ(cut.status, 500);
  EXPECT_EQ(cut.body, kTooLarge);
  EXPECT_EQ(row("workflow"), (SqlFile::Row{"stale", "7"}));
  EXPECT_EQ(read_file(file("workflow.json")), whole.substr(0, kLimit));

  lift_limit();
  EXPECT_EQ(post("/persist-derived-output", payload).status, 200);
  EXPECT_EQ(row("workflow"), (SqlFile::Row{"fresh", "0"}));
  EXPECT_EQ(read_file(file("workflow.json")), whole);
}

TEST_F(TornOutputTest, MaterialiseCutShortLeavesTheRowStale) {
  ASSERT_EQ(materialize("execution-state").status, 200);
  ASSERT_EQ(row("execution-state"), (SqlFile::Row{"fresh", "0"}));
  // A state whose file is far larger than the database holding it (the pretty form
  // spends a line on each artifact, twice), committed without touching the outputs.
  std::string items;
  for (int i = 0; i < 100'000; ++i) {
    if (i) items += ',';
    items.append("\"").append(std::to_string(i)).append("\"");
  }
  ASSERT_EQ(post("/transition-execution-state",
                 R"("eventType":"grow","lifecycle":"running","artifacts":{"a":[)" + items +
                     R"(]},"invalidateOutputs":[],"materializeOutputs":[])")
                .status,
            200);
  ASSERT_EQ(row("execution-state"), (SqlFile::Row{"fresh", "0"}));

  const uintmax_t limit = database_size() + (512 << 10);
  limit_file_size(limit);
  HttpResponse cut = materialize("execution-state");
  EXPECT_EQ(cut.status, 500);
  EXPECT_EQ(cut.body, kTooLarge);
  EXPECT_EQ(row("execution-state"), (SqlFile::Row{"stale", "0"}));
  EXPECT_EQ(fs::file_size(file("execution-state.json")), limit);

  lift_limit();
  EXPECT_EQ(materialize("execution-state").status, 200);
  EXPECT_EQ(row("execution-state"), (SqlFile::Row{"fresh", "1"}));
  const std::string text = read_file(file("execution-state.json"));
  EXPECT_GT(text.size(), limit);
  EXPECT_TRUE(text.ends_with("\n}\n"));
  EXPECT_NE(text.find("\n  \"revision\": 1,\n"), std::string::npos);
}

}  // namespace
}  // namespace quor::testing
