// A store replaced while the daemon's own connections use it: a backup renamed in (the old
// file kept elsewhere), the file unlinked and written anew, or removed with its companions,
// in WAL and in rollback-journal mode. The new file is never read or written with what the
// old one's connections left, and what they left is set aside, not deleted.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "db/schema.h"
#include "db/store_leases.h"
#include "db/transitions.h"
#include "models/json_record.h"
#include "support/sql_file.h"
#include "support/state_digest.h"
#include "support/temp_dir.h"

namespace quor::db {
namespace {

namespace fs = std::filesystem;
using quor::testing::quoted_json;
using quor::testing::runtime_db_of;
using quor::testing::SqlFile;
using quor::testing::TempDir;

enum class Replace { kRenameIn, kWriteAnew, kRemove };

// What a user sees of a store: its revision and its events in order.
std::string content_of(const fs::path& db) {
  SqlFile f(db);
  const auto revision = f.value("SELECT COALESCE(MAX(revision), 'none') FROM execution_state");
  const auto events = f.value(
      "SELECT COALESCE(group_concat(revision || ' ' || event_type, ', '), '') FROM "
      "(SELECT revision, event_type FROM execution_events ORDER BY revision)");
  return "revision " + revision.value_or("?") + ": " + events.value_or("?");
}

// The files beside the store whose names say they were set aside.
std::vector<std::string> set_aside(const fs::path& db) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(db.parent_path())) {
    const std::string name = e.path().filename().string();
    if (name.find(".replaced-") != std::string::npos) names.push_back(name);
  }
  std::sort(names.begin(), names.end());
  return names;
}

class StoreReplacedTest : public ::testing::Test {
 protected:
  fs::path db() const { return runtime_db_of(dir_.path()); }

  void transitions(int from, int to) {
    for (int i = from; i <= to; ++i) {
      const std::string body = "{\"targetRoot\":" + quoted_json(dir_.str()) +
                               ",\"eventType\":\"step-" + std::to_string(i) +
                               "\",\"lifecycle\":\"running\",\"materializeOutputs\":[]}";
      auto request = json::read_body<TransitionExecutionStateRequest>(body);
      ASSERT_TRUE(request);
      auto done = transition_execution_state(*request);
      ASSERT_TRUE(done) << done.error().message();
    }
  }

  static void fill(const fs::path& db) {
    SqlFile(db).exec("CREATE TABLE filler (b BLOB); INSERT INTO filler VALUES (zeroblob(4 << 20))");
  }

  TempDir dir_;
};

TEST_F(StoreReplacedTest, NewFileIsNeverReadWithTheOldFilesCompanions) {
  struct Case {
    const char* name;
    Replace how;
    bool backup_larger;
    bool rollback_journal;
  };
  const Case cases[] = {
      {"renamed in, smaller, WAL", Replace::kRenameIn, false, false},
      {"renamed in, larger, WAL", Replace::kRenameIn, true, false},
      {"renamed in, smaller, rollback journal", Replace::kRenameIn, false, true},
      {"renamed in, larger, rollback journal", Replace::kRenameIn, true, true},
      {"written anew, smaller, WAL", Replace::kWriteAnew, false, false},
      {"written anew, larger, WAL", Replace::kWriteAnew, true, false},
      {"written anew, larger, rollback journal", Replace::kWriteAnew, true, true},
      {"removed, WAL", Replace::kRemove, false, false},
      {"removed, rollback journal", Replace::kRemove, false, true},
  };
  const std::string replaced =
      "runtime database at " + db().string() + " was replaced during the request";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(dir_.path() / ".agent");
    const fs::path backup = dir_.path() / "backup.sqlite3";
    const fs::path old = dir_.path() / "old.sqlite3";
    fs::remove(backup);
    fs::remove(old);
    transitions(1, 10);
    SqlFile(db()).exec("VACUUM INTO '" + backup.string() + "'");
    transitions(11, 30);
    fill(c.backup_larger ? backup : db());
    const std::string backup_content = content_of(backup);
    const auto backup_revision = SqlFile(backup).value("SELECT revision FROM execution_state");

    std::optional<Result<Connection>> held(open_connection(dir_.path()));
    ASSERT_TRUE(*held) << (*held).error().message();
    Connection& conn = **held;
    if (c.rollback_journal) {
      ASSERT_TRUE(conn.exec_batch("PRAGMA journal_mode=DELETE"));
    }
    // One write acknowledged before the replacement, one in flight across it.
    ASSERT_TRUE(conn.execute("UPDATE repo_targets SET root_label = 'acknowledged'", {}));
    std::optional<Result<Transaction>> tx(Transaction::begin_immediate(conn));
    ASSERT_TRUE(*tx);
    ASSERT_TRUE((**tx).execute("UPDATE repo_targets SET root_label = 'in flight'", {}));
    ASSERT_TRUE(
        (**tx).execute("UPDATE execution_events SET reason = printf('%.*c', 2000, 'x')", {}));

    switch (c.how) {
      case Replace::kRenameIn:
        fs::rename(db(), old);
        fs::rename(backup, db());
        break;
      case Replace::kWriteAnew: {
        const std::string bytes = quor::testing::read_file(backup);
        fs::remove(db());
        quor::testing::write_file(db(), bytes);
        break;
      }
      case Replace::kRemove:
        for (const char* suffix : {"", "-wal", "-shm", "-journal"}) {
          fs::remove(db().string() + suffix);
        }
        break;
    }

    // An open of the same request fails at once; another request's waits for the old
    // file's connections to close.
    {
      auto nested = open_connection(dir_.path());
      EXPECT_FALSE(nested);
      if (!nested) {
        EXPECT_EQ(nested.error().message(), replaced);
      }
    }
    const int waiting_before = store_opens_waiting();
    std::atomic<bool> other_done = false;
    std::optional<std::string> other_sees;
    std::thread other([&] {
      auto next = open_connection(dir_.path());
      if (next) {
        auto row = next->prepare("SELECT COALESCE(MAX(revision), 'none') FROM execution_state");
        if (row && row->step().value_or(false)) other_sees = row->column_text(0);
      } else {
        other_sees = next.error().message();
      }
      other_done = true;
    });
    while (store_opens_waiting() == waiting_before && !other_done) std::this_thread::yield();
    EXPECT_FALSE(other_done) << "the open did not wait for the old file's connection";

    // The write in flight rolls back; the old file's connection then closes.
    Status committed = (**tx).commit();
    EXPECT_FALSE(committed);
    if (!committed) {
      EXPECT_EQ(committed.error().message(), replaced);
    }
    EXPECT_FALSE(conn.execute("UPDATE repo_targets SET root_label = 'after'", {}));
    tx.reset();
    held.reset();
    other.join();

    const bool removed = c.how == Replace::kRemove;
    EXPECT_EQ(other_sees, removed ? "none" : backup_revision);
    EXPECT_EQ(SqlFile(db()).value("PRAGMA integrity_check"), "ok");
    if (!removed) {
      EXPECT_EQ(content_of(db()), backup_content);
    }

    // The old file's log with its index is set aside; a rollback journal is gone with
    // the rolled-back write, and what a user removed stays removed.
    const std::vector<std::string> aside = set_aside(db());
    if (c.rollback_journal || removed) {
      EXPECT_EQ(aside.size(), 0u) << aside.front();
    } else {
      ASSERT_EQ(aside.size(), 2u);
      EXPECT_TRUE(aside[0].starts_with("runtime.sqlite3-shm.replaced-")) << aside[0];
      EXPECT_TRUE(aside[1].starts_with("runtime.sqlite3-wal.replaced-")) << aside[1];
      EXPECT_EQ(aside[1].substr(20), aside[0].substr(20));
    }
    // Beside the old file, its own log gives back its last acknowledged commit.
    if (c.how == Replace::kRenameIn) {
      if (!c.rollback_journal) fs::copy_file(db().parent_path() / aside[1], old.string() + "-wal");
      SqlFile f(old);
      EXPECT_EQ(f.value("PRAGMA integrity_check"), "ok");
      EXPECT_EQ(f.value("SELECT root_label FROM repo_targets"), "acknowledged");
      EXPECT_EQ(f.value("SELECT MAX(revision) FROM execution_state"), "30");
    }
  }
}

}  // namespace
}  // namespace quor::db
