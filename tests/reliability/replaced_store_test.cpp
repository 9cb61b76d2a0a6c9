// A user replaces a target's store while a client posts transitions back to back through
// the real daemon: a backup renamed over it, the file unlinked and written anew (a checkout)
// or removed with its companions. Wherever the replacement lands, the store stays whole,
// keeps the backup's history and goes on from it, and once a request after the replacement
// has succeeded, every later one does.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdio.h>

#include <atomic>
#include <cerrno>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/daemon_harness.h"
#include "support/history_check.h"
#include "support/runtime_calls.h"

namespace quor::testing {
namespace {

namespace fs = std::filesystem;

enum class Replace { kRenameOver, kWriteAnew, kRemove };

struct Answer {
  int status;
  std::string body;
};

class ReplacedStoreTest : public ::testing::Test {
 protected:
  Answer post(HttpConnection& conn, const std::string& root, const std::string& tag) {
    const Call call = transition_call(root, tag);
    HttpResponse r =
        conn.request(call.method, call.target, call.body, {{"Content-Type", "application/json"}});
    return {r.status, r.body};
  }

  static std::string event_types(const fs::path& db, int upto) {
    return db_value(db,
                    "SELECT COALESCE(group_concat(actor, ','), '') FROM (SELECT actor FROM "
                    "execution_events WHERE revision <= " +
                        std::to_string(upto) + " ORDER BY revision)");
  }

  DaemonHarness daemon_;
  TempDir dir_;
  TempDir seed_dir_{quor::testing::memory_backed_dir()};
};

TEST_F(ReplacedStoreTest, ClientWritingAcrossAReplacementEndsOnASoundStore) {
  struct Case {
    const char* name;
    Replace how;
  };
  const Case cases[] = {{"renamed over", Replace::kRenameOver},
                        {"unlinked and written anew", Replace::kWriteAnew},
                        {"removed with its companions", Replace::kRemove}};
  constexpr int kTrials = 2;
  constexpr int kBackupRevision = 10;
  constexpr int kStoreRevision = 30;
  constexpr int kAfter = 4;  // successes after the replacement before a trial ends
  for (const Case& c : cases) {
    for (int trial = 0; trial < kTrials; ++trial) {
      const std::string name = std::string(c.name) + " " + std::to_string(trial);
      SCOPED_TRACE(name);
      const fs::path root = dir_.path() / ("t" + std::to_string(static_cast<int>(c.how)) + "-" +
                                           std::to_string(trial));
      const fs::path db = runtime_db_of(root);
      const fs::path backup = root.string() + ".backup";
      HttpConnection conn = daemon_.connect();
      // Every trial starts from one history, made once through the daemon.
      const fs::path seed = seed_dir_.path() / "seed";
      if (!fs::exists(seed)) {
        for (int i = 1; i <= kStoreRevision; ++i) {
          ASSERT_EQ(post(conn, seed.string(), "before-" + std::to_string(i)).status, 200);
          if (i == kBackupRevision) {
            SqlFile(runtime_db_of(seed)).exec("VACUUM INTO '" + seed.string() + ".backup'");
          }
        }
        SqlFile(runtime_db_of(seed)).exec("VACUUM INTO '" + seed.string() + ".store'");
      }
      fs::create_directories(db.parent_path());
      for (const auto& e : fs::directory_iterator(runtime_db_of(seed).parent_path())) {
        const std::string name = e.path().filename().string();
        if (!name.starts_with("runtime.sqlite3")) fs::copy_file(e.path(), db.parent_path() / name);
      }
      fs::copy_file(seed.string() + ".store", db);
      fs::copy_file(seed.string() + ".backup", backup);
      for (const fs::path& file : {db, backup}) {
        SqlFile(file).exec("UPDATE repo_targets SET canonical_root = '" + root.string() + "'");
      }
      const std::string backup_events = event_types(backup, kBackupRevision);

      std::vector<Answer> answers;
      std::atomic<size_t> answered = 0;
      std::atomic<size_t> replaced_at = 0;  // answers[0, replaced_at) came before it
      std::atomic<bool> replaced = false;
      std::thread client([&] {
        HttpConnection own = daemon_.connect();
        int after_ok = 0, after_failed = 0;
        for (int i = 0; after_ok < kAfter && after_failed < 50; ++i) {
          const bool late = replaced.load();
          Answer a = post(own, root.string(), "client-" + std::to_string(i));
          if (late) (a.status == 200 ? after_ok : after_failed)++;
          answers.push_back(std::move(a));
          answered = answers.size();
        }
      });
      while (answered.load() < 3) std::this_thread::yield();
      replaced_at = answered.load();
      bool made_anew = c.how == Replace::kRemove;  // the daemon's own store, made after the removal
      switch (c.how) {
        case Replace::kRenameOver:
          fs::rename(backup, db);
          break;
        case Replace::kWriteAnew: {
          // A new file under the name, whole from its first moment: a request that meets the
          // name absent makes a store of its own there, and then that one stays.
          const fs::path whole = root.string() + ".whole";
          write_file(whole, read_file(backup));
          fs::remove(db);
          if (::renameat2(AT_FDCWD, whole.c_str(), AT_FDCWD, db.c_str(), RENAME_NOREPLACE) != 0) {
            EXPECT_EQ(errno, EEXIST);
            made_anew = true;
          }
          break;
        }
        case Replace::kRemove:
          for (const char* suffix : {"", "-wal", "-shm", "-journal"})
            fs::remove(db.string() + suffix);
          break;
      }
      replaced = true;
      client.join();

      bool succeeded = false;
      std::optional<int64_t> last_acknowledged;
      for (size_t i = 0; i < answers.size(); ++i) {
        const Answer& a = answers[i];
        if (a.status == 200) last_acknowledged = int_member(*parse_json(a.body), "revision");
        if (i < replaced_at) continue;
        EXPECT_TRUE(a.status == 200 || !succeeded)
            << "answer " << i << ": " << a.status << " " << a.body;
        succeeded = succeeded || a.status == 200;
      }
      // A store made anew imports the event log the daemon wrote beside it, so its history
      // starts at the imported revision; its events still run from 1.
      std::vector<std::string> faults;
      if (made_anew) {
        const std::string integrity = db_value(db, "PRAGMA integrity_check");
        if (integrity != "ok") faults.push_back("integrity_check: " + integrity);
        expect_sequence(faults, "execution_events", revisions_of(db, "execution_events"), 1,
                        last_acknowledged.value_or(-1));
      } else {
        faults = history_faults(root);
      }
      EXPECT_TRUE(faults.empty()) << join_lines(faults);
      HttpResponse snapshot =
          conn.request("GET", "/runtime-snapshot?targetRoot=" + url_encode(root.string()));
      ASSERT_EQ(snapshot.status, 200) << snapshot.body;
      EXPECT_EQ(int_member(*parse_json(snapshot.body), "revision"), last_acknowledged);
      HttpResponse events =
          conn.request("GET", "/execution-events?targetRoot=" + url_encode(root.string()));
      EXPECT_EQ(events.status, 200) << events.body;
      if (!made_anew) {
        EXPECT_EQ(event_types(db, kBackupRevision), backup_events);
      }
    }
  }
}

}  // namespace
}  // namespace quor::testing
