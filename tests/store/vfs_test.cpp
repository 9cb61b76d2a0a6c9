#include "store/vfs.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <filesystem>
#include <string>

#include "store/schema.h"
#include "support/journal.h"
#include "support/temp_dir.h"

namespace quor::db {
namespace {

namespace fs = std::filesystem;
using quor::testing::TempDir;

// A journal naming a super-journal is refused before SQLite sees it; beneath that check
// the file layer itself never reads or deletes what such a journal names. Here SQLite
// meets the journal through the file layer alone.
TEST(StoreVfsTest, SuperJournalIsNeitherReadNorDeleted) {
  struct Case {
    const char* name;
    const char* victim;  // under a directory of its own
    // A name that is no store file counts as absent: the journal is taken as committed.
    // One that looks like a store's file is never opened as a super-journal: it fails.
    bool opens;
  };
  const Case cases[] = {
      {"a file", "victim.txt", true},
      {"another store's journal", ".agent/state/runtime.sqlite3-journal", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const fs::path root = dir.path() / "repo";
    ASSERT_TRUE(open_connection(root));
    const fs::path victim = dir.path() / "outside" / c.victim;
    fs::create_directories(victim.parent_path());
    quor::testing::write_file(victim, "someone else's bytes");
    const std::string db = runtime_db_path(root).string();
    quor::testing::write_file(
        db + "-journal",
        quor::testing::junk(512) + quor::testing::super_journal_trailer(victim.string()));

    sqlite3* raw = nullptr;
    ASSERT_EQ(sqlite3_open_v2(db.c_str(), &raw, SQLITE_OPEN_READWRITE, store_vfs_name()),
              SQLITE_OK);
    const int rc =
        sqlite3_exec(raw, "SELECT COUNT(*) FROM repo_targets", nullptr, nullptr, nullptr);
    sqlite3_close_v2(raw);
    EXPECT_EQ(rc == SQLITE_OK, c.opens);
    EXPECT_EQ(quor::testing::read_file(victim), "someone else's bytes");
    if (c.opens) {
      EXPECT_FALSE(fs::exists(db + "-journal"));
    }
  }
}

}  // namespace
}  // namespace quor::db
