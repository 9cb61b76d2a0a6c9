// A store moved or replaced while the daemon's own connections use it: a backup renamed
// in (the old file kept elsewhere), the file unlinked and written anew, removed with its
// companions, moved aside and back, a state directory restored with its own log, a root
// spelt two ways; in WAL and in rollback-journal mode. The new file is never read or
// written with what the old one's connections left, a file that still has a name holds
// every write acknowledged into it, and nothing is left beside the store.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "db/packs.h"
#include "db/state_rows.h"
#include "db/transitions.h"
#include "models/json_record.h"
#include "store/leases.h"
#include "store/schema.h"
#include "store/vfs.h"
#include "store/wait_budget.h"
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

// What a user sees of a store: its revision and its events in order.
std::string content_of(const fs::path& db) {
  SqlFile f(db);
  const auto revision = f.value("SELECT COALESCE(MAX(revision), 'none') FROM execution_state");
  const auto events = f.value(
      "SELECT COALESCE(group_concat(revision || ' ' || event_type, ', '), '') FROM "
      "(SELECT revision, event_type FROM execution_events ORDER BY revision)");
  return "revision " + revision.value_or("?") + ": " + events.value_or("?");
}

// The files beside the store other than the store and its own companions.
std::vector<std::string> strays(const fs::path& db) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(db.parent_path())) {
    const std::string name = e.path().filename().string();
    if (name != "runtime.sqlite3" && name != "runtime.sqlite3-wal" &&
        name != "runtime.sqlite3-shm" && name != "runtime.sqlite3-journal") {
      names.push_back(name);
    }
  }
  std::sort(names.begin(), names.end());
  return names;
}

std::string joined(const std::vector<std::string>& names) {
  std::string text;
  for (const std::string& n : names) text += n + " ";
  return text;
}

// A copy of `from` without companions, as another program would find the file alone.
std::string content_alone(const fs::path& from, const fs::path& scratch) {
  fs::remove(scratch);
  fs::copy_file(from, scratch);
  SqlFile f(scratch);
  const std::string integrity = f.value("PRAGMA integrity_check").value_or("?");
  const std::string label = f.value("SELECT root_label FROM repo_targets").value_or("null");
  return integrity + ", " + label + ", " + content_of(scratch);
}

void transitions(const fs::path& root, int from, int to) {
  for (int i = from; i <= to; ++i) {
    const std::string body = "{\"targetRoot\":" + quoted_json(root.string()) +
                             ",\"eventType\":\"step-" + std::to_string(i) +
                             "\",\"lifecycle\":\"running\",\"materializeOutputs\":[]}";
    auto request = json::read_body<TransitionExecutionStateRequest>(body);
    ASSERT_TRUE(request);
    auto done = transition_execution_state(*request);
    ASSERT_TRUE(done) << done.error().message();
  }
}

// A commit of `sql` that only the file's write-ahead log holds: the connection closes
// without checkpointing, as a process killed after its commit leaves it.
void commit_only_in_log(const fs::path& db, const std::string& sql) {
  sqlite3* raw = nullptr;
  ASSERT_EQ(sqlite3_open(db.c_str(), &raw), SQLITE_OK);
  ASSERT_EQ(sqlite3_db_config(raw, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr), SQLITE_OK);
  ASSERT_EQ(
      sqlite3_exec(raw, ("PRAGMA journal_mode=WAL; " + sql).c_str(), nullptr, nullptr, nullptr),
      SQLITE_OK)
      << sqlite3_errmsg(raw);
  sqlite3_close(raw);
}

class StoreReplacedTest : public ::testing::Test {
 protected:
  // One history for every case, made once: a store at revision 30 and its backup at 10.
  static void SetUpTestSuite() {
    seed_ = new TempDir(quor::testing::memory_backed_dir());
    const fs::path root = seed_->path() / "seed";
    transitions(root, 1, 10);
    SqlFile(runtime_db_of(root)).exec("VACUUM INTO '" + backup_seed().string() + "'");
    transitions(root, 11, 30);
    SqlFile(runtime_db_of(root)).exec("VACUUM INTO '" + store_seed().string() + "'");
  }
  static void TearDownTestSuite() {
    delete seed_;
    seed_ = nullptr;
  }
  static fs::path store_seed() { return seed_->path() / "store.sqlite3"; }
  static fs::path backup_seed() { return seed_->path() / "backup.sqlite3"; }

  fs::path db() const { return runtime_db_of(dir_.path()); }
  std::string replaced() const {
    return "runtime database at " + db().string() + " was replaced during the request";
  }

  // A store at revision 30 under the root, its backup at 10 beside the root.
  void fresh_store(bool backup_larger = false, bool store_larger = false) {
    fs::remove_all(dir_.path() / ".agent");
    for (const char* name : {"backup.sqlite3", "old.sqlite3", "away.sqlite3", "scratch.sqlite3"}) {
      for (const char* suffix : {"", "-wal", "-shm"})
        fs::remove(dir_.path() / (name + std::string(suffix)));
    }
    fs::create_directories(db().parent_path());
    fs::copy_file(store_seed(), db());
    fs::copy_file(backup_seed(), backup());
    // The seed's target is this root's.
    for (const fs::path& file : {db(), backup()}) {
      SqlFile(file).exec("UPDATE repo_targets SET canonical_root = '" + dir_.str() + "'");
    }
    if (backup_larger) fill(backup());
    if (store_larger) fill(db());
  }
  fs::path backup() const { return dir_.path() / "backup.sqlite3"; }

  static void fill(const fs::path& db) {
    SqlFile(db).exec("CREATE TABLE filler (b BLOB); INSERT INTO filler VALUES (zeroblob(4 << 20))");
  }

  // An open on another thread, which must wait for the held connections; what it then
  // finds, or its error.
  struct WaitingOpen {
    std::thread thread;
    std::optional<std::string> sees;
    std::atomic<bool> done = false;
  };
  void start_waiting_open(WaitingOpen& w, const fs::path& root,
                          const char* query =
                              "SELECT COALESCE(MAX(revision), 'none') FROM "
                              "execution_state") {
    const int waiting_before = store_opens_waiting();
    w.thread = std::thread([&w, root, query] {
      auto next = open_connection(root);
      if (next) {
        auto row = next->prepare(query);
        if (row && row->step().value_or(false)) w.sees = row->column_text(0);
      } else {
        w.sees = next.error().message();
      }
      w.done = true;
    });
    while (store_opens_waiting() == waiting_before && !w.done) std::this_thread::yield();
    EXPECT_FALSE(w.done) << "the open did not wait for the old file's connection: "
                         << w.sees.value_or("");
  }

  TempDir dir_;
  static TempDir* seed_;
};

TempDir* StoreReplacedTest::seed_ = nullptr;

enum class Replace { kRenameIn, kWriteAnew, kRemove, kMoveAwayAndBack };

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
      {"moved away and back, WAL", Replace::kMoveAwayAndBack, false, false},
      {"moved away and back, rollback journal", Replace::kMoveAwayAndBack, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fresh_store(c.backup_larger, !c.backup_larger);
    const fs::path old = dir_.path() / "old.sqlite3";
    const fs::path away = dir_.path() / "away.sqlite3";
    const std::string backup_content = content_of(backup());
    const auto backup_revision = SqlFile(backup()).value("SELECT revision FROM execution_state");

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
        fs::rename(backup(), db());
        break;
      case Replace::kWriteAnew: {
        const std::string bytes = quor::testing::read_file(backup());
        fs::remove(db());
        quor::testing::write_file(db(), bytes);
        break;
      }
      case Replace::kRemove:
        for (const char* suffix : {"", "-wal", "-shm", "-journal"}) {
          fs::remove(db().string() + suffix);
        }
        break;
      case Replace::kMoveAwayAndBack:
        fs::rename(db(), away);
        break;
    }

    // An open of the same request fails at once; another request's waits for the old
    // file's connections to close.
    {
      auto nested = open_connection(dir_.path());
      EXPECT_FALSE(nested);
      if (!nested) {
        EXPECT_EQ(nested.error().message(), replaced());
      }
    }
    WaitingOpen other;
    if (c.how != Replace::kMoveAwayAndBack) start_waiting_open(other, dir_.path());

    // The write in flight rolls back; the old file's connection then closes.
    Status committed = (**tx).commit();
    EXPECT_FALSE(committed);
    if (!committed) {
      EXPECT_EQ(committed.error().message(), replaced());
    }
    EXPECT_FALSE(conn.execute("UPDATE repo_targets SET root_label = 'after'", {}));
    tx.reset();
    held.reset();

    // The file moved away is whole where it went, on its own; nothing of it is left at the
    // name, and it comes back whole.
    if (c.how == Replace::kMoveAwayAndBack) {
      EXPECT_EQ(content_alone(away, dir_.path() / "scratch.sqlite3"),
                "ok, acknowledged, " + content_of(store_seed()));
      for (const char* suffix : {"-wal", "-shm", "-journal"}) {
        EXPECT_FALSE(fs::exists(db().string() + suffix)) << suffix;
      }
      // An open meanwhile waits for it rather than make a new store at the empty name.
      start_waiting_open(other, dir_.path(), "SELECT root_label FROM repo_targets");
      fs::rename(away, db());
      other.thread.join();
      EXPECT_EQ(other.sees, "acknowledged");
      EXPECT_EQ(SqlFile(db()).value("PRAGMA integrity_check"), "ok");
      EXPECT_EQ(strays(db()), std::vector<std::string>{}) << joined(strays(db()));
      continue;
    }
    other.thread.join();

    const bool removed = c.how == Replace::kRemove;
    EXPECT_EQ(other.sees, removed ? "none" : backup_revision);
    EXPECT_EQ(SqlFile(db()).value("PRAGMA integrity_check"), "ok");
    if (!removed) {
      EXPECT_EQ(content_of(db()), backup_content);
    }
    // Nothing of the old file is kept beside the new one.
    EXPECT_EQ(strays(db()), std::vector<std::string>{}) << joined(strays(db()));
    // Where the old file still has a name, it holds its last acknowledged commit alone.
    if (c.how == Replace::kRenameIn) {
      EXPECT_FALSE(fs::exists(old.string() + "-wal"));
      SqlFile f(old);
      EXPECT_EQ(f.value("PRAGMA integrity_check"), "ok");
      EXPECT_EQ(f.value("SELECT root_label FROM repo_targets"), "acknowledged");
      EXPECT_EQ(f.value("SELECT MAX(revision) FROM execution_state"), "30");
    }
  }
}

// A restore of the whole state directory brings the backup's own log, by two renames or
// as rsync writes it: the commit only that log holds is kept, and no connection reads the
// old file with the new log meanwhile.
TEST_F(StoreReplacedTest, DirectoryRestoredWithItsLogKeepsTheLogsCommit) {
  struct Case {
    const char* name;
    std::vector<const char*> order;  // the suffixes renamed into place, in order
  };
  const Case cases[] = {
      {"two renames, the log first", {"-wal", ""}},
      {"two renames, the database first", {"", "-wal"}},
      {"as rsync: database, index, log", {"", "-shm", "-wal"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fresh_store();
    commit_only_in_log(backup(), "UPDATE repo_targets SET root_label = 'only in the log'");
    ASSERT_TRUE(fs::exists(backup().string() + "-wal"));

    std::optional<Result<Connection>> held(open_connection(dir_.path()));
    ASSERT_TRUE(*held) << (*held).error().message();
    ASSERT_TRUE((**held).execute("UPDATE repo_targets SET root_label = 'acknowledged'", {}));

    WaitingOpen other;
    for (size_t i = 0; i < c.order.size(); ++i) {
      fs::rename(backup().string() + c.order[i], db().string() + c.order[i]);
      // From the first rename on, the held connection's file or log has left the name.
      if (i == 0) start_waiting_open(other, dir_.path(), "SELECT root_label FROM repo_targets");
    }
    held.reset();
    other.thread.join();
    EXPECT_EQ(other.sees, "only in the log");
    EXPECT_EQ(SqlFile(db()).value("PRAGMA integrity_check"), "ok");
    EXPECT_EQ(content_of(db()), content_of(backup_seed()));
  }
}

// A restore that renames its log in first, while the daemon writes the old file or after
// it left it, gives the old file a log that is not its own: no connection opens the file
// with it, and the error names it; the file it came with, renamed in later, opens with its
// commit.
TEST_F(StoreReplacedTest, LogRenamedInAloneIsNotTakenForTheFilesOwn) {
  for (const bool closed_first : {false, true}) {
    SCOPED_TRACE(closed_first ? "after the last connection closed" : "while a connection writes");
    fresh_store();
    commit_only_in_log(backup(), "UPDATE repo_targets SET root_label = 'only in the log'");
    fs::remove(backup().string() + "-shm");  // a copy of a log comes without its index
    std::optional<Result<Connection>> held(open_connection(dir_.path()));
    ASSERT_TRUE(*held) << (*held).error().message();
    ASSERT_TRUE((**held).execute("UPDATE repo_targets SET root_label = 'acknowledged'", {}));
    if (closed_first) held.reset();
    fs::rename(backup().string() + "-wal", db().string() + "-wal");
    held.reset();

    // Waited for, then refused; the old file keeps its own commit, the log its.
    struct stat st;
    ASSERT_EQ(::stat(db().c_str(), &st), 0);
    const auto soon = std::chrono::steady_clock::now() + std::chrono::milliseconds(50);
    auto refused = lease_store_file(db(), db().string(), {st.st_dev, st.st_ino}, soon);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(),
              "runtime database at " + db().string() +
                  " has beside it a log that is not its own: " + db().string() +
                  "-wal was put there after the daemon last wrote the file");
    EXPECT_EQ(content_alone(db(), dir_.path() / "scratch.sqlite3"),
              "ok, acknowledged, " + content_of(store_seed()));

    WaitingOpen other;
    start_waiting_open(other, dir_.path(), "SELECT root_label FROM repo_targets");
    fs::rename(backup(), db());
    other.thread.join();
    EXPECT_EQ(other.sees, "only in the log");
  }
}

// What the old file left that can be neither cleared away nor set aside stays in the way:
// no connection opens the new file while it lies there, and the error names it.
TEST_F(StoreReplacedTest, OldLogThatCannotBeClearedKeepsTheNewFileClosed) {
  struct Case {
    const char* name;
    StoreCleanupFaults faults;
    bool old_kept;             // the old file still has a name
    std::optional<int> error;  // the open's error while the faults last
    size_t set_aside;          // logs renamed aside once the way is clear
  };
  const Case cases[] = {
      {"renamed over, the log cannot be removed", {0, EACCES, 0}, false, EACCES, 0},
      {"moved aside, the checkpoint fails", {EIO, 0, 0}, true, std::nullopt, 1},
      {"moved aside, the checkpoint fails, the names are taken", {EIO, 0, EEXIST}, true, EEXIST, 1},
      {"moved aside, neither checkpoint nor rename", {ENOSPC, 0, EROFS}, true, EROFS, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fresh_store();
    const fs::path old = dir_.path() / "old.sqlite3";
    std::optional<Result<Connection>> held(open_connection(dir_.path()));
    ASSERT_TRUE(*held) << (*held).error().message();
    ASSERT_TRUE((**held).execute("UPDATE repo_targets SET root_label = 'acknowledged'", {}));
    if (c.old_kept) {
      fs::rename(db(), old);
    } else {
      fs::remove(db());
    }
    fs::copy_file(backup(), db());
    set_store_cleanup_faults(c.faults);
    held.reset();

    auto next = open_connection(dir_.path());
    if (c.error) {
      ASSERT_FALSE(next);
      EXPECT_EQ(next.error().message(),
                "runtime database at " + db().string() + " was replaced and the old file's log " +
                    db().string() + "-wal is still beside it: " + os_error(*c.error).message());
      // The new file is as it came, its name's log still the old one's (any reader but the
      // daemon would take that log for the new file's own).
      EXPECT_EQ(quor::testing::read_file(db()), quor::testing::read_file(backup()));
      EXPECT_TRUE(fs::exists(db().string() + "-wal"));
    } else {
      EXPECT_TRUE(next) << next.error().message();
    }
    next = fail("closed");
    set_store_cleanup_faults({});

    // Once the way is clear, the new file opens, whole and alone.
    auto cleared = open_connection(dir_.path());
    ASSERT_TRUE(cleared) << cleared.error().message();
    cleared = fail("closed");
    EXPECT_EQ(SqlFile(db()).value("PRAGMA integrity_check"), "ok");
    EXPECT_EQ(content_of(db()), content_of(backup_seed()));
    std::vector<std::string> aside;
    for (const std::string& name : strays(db())) {
      if (name.find(".replaced-") != std::string::npos) aside.push_back(name);
    }
    ASSERT_EQ(aside.size(), 2 * c.set_aside) << joined(strays(db()));  // each log, its index
    // A log set aside gives its file back its last acknowledged commit.
    if (c.set_aside == 1) {
      const std::string log = std::string(aside[1]);
      ASSERT_TRUE(log.starts_with("runtime.sqlite3-wal.replaced-")) << log;
      fs::copy_file(db().parent_path() / log, old.string() + "-wal");
      EXPECT_EQ(SqlFile(old).value("SELECT root_label FROM repo_targets"), "acknowledged");
    }
  }
}

// Two first opens of a root race a backup renamed in: the one that made the file must not
// take the other's confirmation of the backup for its own.
TEST_F(StoreReplacedTest, OpenRacedByARenameIsConfirmedByItsOwnDescriptor) {
  fs::create_directories(db().parent_path());
  const std::string text = db().string();
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  auto first = lease_store_file(db(), text, {}, deadline);
  auto second = lease_store_file(db(), text, {}, deadline);
  ASSERT_TRUE(first && second);
  auto open = [&] {
    sqlite3* raw = nullptr;
    EXPECT_EQ(sqlite3_open_v2(db().c_str(), &raw, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE,
                              store_vfs_name()),
              SQLITE_OK);
    return raw;
  };
  sqlite3* made = open();  // makes the file
  fs::copy_file(backup_seed(), dir_.path() / "backup.sqlite3");
  fs::rename(dir_.path() / "backup.sqlite3", db());
  sqlite3* restored = open();  // opens the backup
  EXPECT_TRUE(confirm_store_file(**second, restored));
  EXPECT_FALSE(confirm_store_file(**first, made));
  sqlite3_close_v2(made);
  first->reset();
  (**second).close_connection(restored);
  second->reset();
}

// A restore's log renamed in between a connection's open of the file and its first read:
// the connection does not read the file with it, and leaves it where it came.
TEST_F(StoreReplacedTest, LogArrivingBetweenTheFilesOpenAndItsOwnIsNotRead) {
  fresh_store();
  commit_only_in_log(backup(), "UPDATE repo_targets SET root_label = 'only in the log'");
  const std::string text = db().string();
  auto lease = lease_store_file(db(), text, {}, std::chrono::steady_clock::now());
  ASSERT_TRUE(lease) << lease.error().message();
  sqlite3* raw = nullptr;
  ASSERT_EQ(sqlite3_open_v2(db().c_str(), &raw, SQLITE_OPEN_READWRITE, store_vfs_name()),
            SQLITE_OK);
  ASSERT_TRUE(confirm_store_file(**lease, raw));
  const std::string log = quor::testing::read_file(backup().string() + "-wal");
  fs::rename(backup().string() + "-wal", db().string() + "-wal");

  (void)take_store_log_refused();
  EXPECT_NE(sqlite3_exec(raw, "SELECT root_label FROM repo_targets", nullptr, nullptr, nullptr),
            SQLITE_OK);
  EXPECT_TRUE(take_store_log_refused());
  (**lease).close_connection(raw);
  lease->reset();
  EXPECT_EQ(quor::testing::read_file(db().string() + "-wal"), log);

  // The restore's last step brings the file the log came with.
  fs::rename(backup(), db());
  auto next = open_connection(dir_.path());
  ASSERT_TRUE(next) << next.error().message();
  auto row = next->prepare("SELECT root_label FROM repo_targets");
  ASSERT_TRUE(row && row->step().value_or(false));
  EXPECT_EQ(row->column_text(0), "only in the log");
}

// One root spelt three ways names one file: the spellings wait for each other.
TEST_F(StoreReplacedTest, SpellingsOfOneRootShareItsFile) {
  fresh_store();
  fs::create_directories(dir_.path() / "y");
  const fs::path plain = dir_.path();
  const fs::path dotted = dir_.path() / ".";
  const fs::path around = dir_.path() / "y" / "..";
  std::optional<Result<Connection>> held(open_connection(plain));
  ASSERT_TRUE(*held) << (*held).error().message();
  fs::rename(backup(), db());

  auto nested = open_connection(around);
  ASSERT_FALSE(nested);
  EXPECT_EQ(nested.error().message(), "runtime database at " + runtime_db_path(around).string() +
                                          " was replaced during the request");
  WaitingOpen other;
  start_waiting_open(other, dotted);
  held.reset();
  other.thread.join();
  EXPECT_EQ(other.sees, "10");
  EXPECT_EQ(SqlFile(db()).value("PRAGMA integrity_check"), "ok");
}

// Another program restores an older copy into the file itself (sqlite3's ".restore")
// between a change's read of the state and its write lock: nothing is written on top of
// the older revision. A concurrent writer of a higher revision still meets the unique
// revision.
fs::path restore_from;
fs::path restore_into;
bool commit_instead = false;

void restore_older_copy() {
  static bool running = false;
  if (running) return;
  running = true;
  if (commit_instead) {
    transitions(restore_into.parent_path().parent_path().parent_path(), 31, 31);
  } else {
    sqlite3* from = nullptr;
    sqlite3* into = nullptr;
    sqlite3_open(restore_from.c_str(), &from);
    sqlite3_open(restore_into.c_str(), &into);
    sqlite3_busy_timeout(into, 5000);
    sqlite3_backup* b = sqlite3_backup_init(into, "main", from, "main");
    EXPECT_NE(b, nullptr);
    EXPECT_EQ(sqlite3_backup_step(b, -1), SQLITE_DONE);
    sqlite3_backup_finish(b);
    sqlite3_close(into);
    sqlite3_close(from);
  }
  running = false;
}

TEST_F(StoreReplacedTest, OlderCopyRestoredBeforeTheWriteLockIsNotBuiltOn) {
  struct Case {
    const char* name;
    bool pack;
    bool concurrent_writer;
    std::string error;
    std::string content;
  };
  const std::string seed = content_of(store_seed());
  const std::string went_back = "runtime database at " + db().string() +
                                " went back from revision 30 to 10 during the "
                                "request";
  const Case cases[] = {
      {"transition over a restore", false, false, went_back, content_of(backup_seed())},
      {"pack selection over a restore", true, false, went_back, content_of(backup_seed())},
      {"transition beside a concurrent writer", false, true,
       "UNIQUE constraint failed: execution_events.target_id, execution_events.revision",
       "revision 31" + seed.substr(seed.find(':')) + ", 31 step-31"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fresh_store();
    restore_from = backup();
    restore_into = db();
    commit_instead = c.concurrent_writer;
    set_write_lock_hook(restore_older_copy);
    std::optional<Error> error;
    const std::string root = quoted_json(dir_.str());
    if (c.pack) {
      auto request = json::read_body<SetRepoPackSelectionRequest>("{\"targetRoot\":" + root +
                                                                  ",\"packId\":\"p\"}");
      ASSERT_TRUE(request);
      auto done = set_repo_pack_selection(*request);
      if (!done) error = done.error();
    } else {
      auto request = json::read_body<TransitionExecutionStateRequest>(
          "{\"targetRoot\":" + root +
          ",\"eventType\":\"late\",\"lifecycle\":\"running\",\"materializeOutputs\":[]}");
      ASSERT_TRUE(request);
      auto done = transition_execution_state(*request);
      if (!done) error = done.error();
    }
    set_write_lock_hook(nullptr);
    ASSERT_TRUE(error);
    EXPECT_EQ(error->message(), c.error);
    EXPECT_EQ(content_of(db()), c.content);
  }
}

// A file's entry outlives its last connection for the wait on a file moved aside (as long
// as a busy wait), and a later open of any store sweeps it then. The sweep must not free an
// entry while it holds the entry's lock: valgrind sees that, ASan does not (glibc unlocks).
TEST(StoreEntrySweepTest, EntryOfAClosedFileIsSweptByALaterOpen) {
  TempDir dir;
  const fs::path a = dir.path() / "a";
  {
    auto conn = open_connection(a);
    ASSERT_TRUE(conn) << conn.error().message();
  }
  std::this_thread::sleep_for(kBusyTimeout + std::chrono::milliseconds(200));
  auto other = open_connection(dir.path() / "b");
  ASSERT_TRUE(other) << other.error().message();
  auto again = open_connection(a);
  ASSERT_TRUE(again) << again.error().message();
}

}  // namespace
}  // namespace quor::db
