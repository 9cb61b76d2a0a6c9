// Which file each store connection of this process holds. A store moved or replaced
// under its name (a restore renames a backup over it, a checkout unlinks and writes it
// anew, a backup step moves it aside and back, a removal) keeps its connections until
// they close, and SQLite finds the write-ahead log and journal by name: a connection
// opened on the new file would read the old file's log as its own. So, per store file,
// named by its state directory's device and inode (however the root is spelt):
//   - connections of this process open one file at a time: an open that finds another
//     file at the name, or another log than the one the open connections use, waits
//     until they have closed;
//   - a commit is refused once the file has left its name;
//   - when the last connection to a file that has left its name closes, a file that
//     still has a name somewhere gets its log checkpointed into it through that
//     connection first; then the log and its index, when the name still holds the ones
//     the connections opened, are removed. A log that could not be checkpointed into a
//     file that still has a name is renamed aside instead ("-wal.replaced-<UTC time>").
//   - what can be neither removed nor renamed aside stays in the way: no connection opens
//     the file at the name while it lies there.
//   - a log renamed in beside the file while its connections wrote their own, or after
//     they left it without one (the first step of a restore that brings its log), is not
//     the file's: no connection opens the file with it until a file comes that it belongs to.
// A lease lives with the connection it was taken for; an open nested in a request is one on
// the thread that took a lease.
#pragma once

#include <sqlite3.h>
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include "models/error.h"

namespace quor::db {

struct StoreFileId {
  dev_t dev = 0;
  ino_t ino = 0;  // 0: no file
  bool operator==(const StoreFileId&) const = default;
};

struct StoreEntry;

// One connection's claim on the file at a store path. Destroyed only after its connection
// has closed, through close_connection when the lease was confirmed.
class StoreLease {
 public:
  StoreLease(const StoreLease&) = delete;
  StoreLease& operator=(const StoreLease&) = delete;
  ~StoreLease();

  // Whether the store's name still names the file the connection holds.
  bool file_in_place() const;
  const std::string& file_text() const { return file_text_; }

  // Closes `db`, the connection this lease was confirmed for. The last connection to a
  // file that has left its name first checkpoints its log into it when the file still
  // has a name; what its connections left beside the name is then removed or set aside.
  void close_connection(sqlite3* db);

 private:
  friend Result<std::unique_ptr<StoreLease>> lease_store_file(
      const std::filesystem::path& db_file, const std::string& file_text, StoreFileId seen,
      std::chrono::steady_clock::time_point deadline);
  friend bool confirm_store_file(StoreLease& lease, sqlite3* db);
  StoreLease(std::shared_ptr<StoreEntry> entry, std::string path, std::string file_text,
             StoreFileId dir);

  std::shared_ptr<StoreEntry> entry_;
  const std::string path_;
  const std::string file_text_;
  const StoreFileId dir_;         // the state directory the entry is keyed by
  const std::thread::id thread_;  // the request's, for the opens nested in it
  StoreFileId file_;              // the file the connection holds, once confirmed
};

// Takes a lease for a connection about to open `db_file`, at which `seen` was found. While
// connections of this process to another file of that name are open, or use another log
// than the one at the name, waits for them until `deadline`, then fails with "runtime
// database at {file_text} was replaced and its old file is still in use". Fails at once
// with replaced_during_request when this thread holds one of them: its request began on
// the old file. Fails with "runtime database at {file_text} was replaced and ..." naming
// what the old file left in the way when that could not be cleared, and with "runtime
// database at {file_text} has beside it a log that is not its own: ..." when a log put
// there after the daemon last wrote the file still lies beside it at `deadline`.
Result<std::unique_ptr<StoreLease>> lease_store_file(
    const std::filesystem::path& db_file, const std::string& file_text, StoreFileId seen,
    std::chrono::steady_clock::time_point deadline);

// Right after `db` has opened the leased name, before its first statement: whether the
// file its descriptor holds is the one at the name and the one the other connections
// hold. When not (the name changed in between), the caller closes it and leases anew.
bool confirm_store_file(StoreLease& lease, sqlite3* db);

// For the file layer. A connection opened the write-ahead log (`wal`) or journal `name`
// of a store, `id` through its descriptor, `empty` when it holds nothing yet; false refuses
// it: the connections open on the store use another log, which has left the name, or a
// log with commits came to the name after the file's first connection opened.
bool note_store_log(const char* name, StoreFileId id, bool wal, bool empty);
// Whether SQLite may delete the log or journal `name`: the file at the name is the one
// a connection opened, or no connection of the store opened one of its kind.
bool may_delete_store_log(const char* name, bool wal);
// Whether this thread's last store log open was refused by note_store_log; clears it.
bool take_store_log_refused();

// "runtime database at {file_text} was replaced during the request"
Error replaced_during_request(const std::string& file_text);

// Opens now waiting for a replaced file's connections to close, for tests.
int store_opens_waiting();

// For tests: file operations of the clean-up that fail with `err` instead of running.
struct StoreCleanupFaults {
  int checkpoint = 0;  // the checkpoint of a file that has left its name
  int remove = 0;      // removing a log
  int rename = 0;      // renaming a log aside
};
void set_store_cleanup_faults(StoreCleanupFaults faults);

}  // namespace quor::db
