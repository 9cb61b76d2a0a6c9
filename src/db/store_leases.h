// Which file each store connection of this process holds. A store replaced under its name
// (a restore renames a backup over it, a checkout unlinks and writes it anew, a removal)
// keeps its connections until they close, and SQLite finds the write-ahead log and journal
// by name: a connection opened on the new file would read the old file's log as its own.
// So, per store path (as the daemon spells it: a normalised root names one file one way):
//   - connections of this process open one file at a time: an open that finds another file
//     at the name while connections to the old one are open waits until they have closed;
//   - when the last connection to a file that has left its name closes, the log, its index
//     and the journal that those connections used are renamed aside ("-wal.replaced-<UTC
//     time>" and so on), never read with the new file and never deleted;
//   - a commit is refused once the file has left its name.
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

// One connection's claim on the file at a store path. Released (destroyed) only after
// its connection has closed.
class StoreLease {
 public:
  StoreLease(const StoreLease&) = delete;
  StoreLease& operator=(const StoreLease&) = delete;
  ~StoreLease();

  // Whether the store's name still names the file the connection opened.
  bool file_in_place() const;
  const std::string& file_text() const { return file_text_; }

 private:
  friend Result<std::unique_ptr<StoreLease>> lease_store_file(
      const std::filesystem::path& db_file, const std::string& file_text, StoreFileId seen,
      std::chrono::steady_clock::time_point deadline);
  friend bool confirm_store_file(StoreLease& lease, sqlite3* db);
  friend void note_store_companion(const char* name);
  StoreLease(std::shared_ptr<StoreEntry> entry, std::string path, std::string file_text);

  std::shared_ptr<StoreEntry> entry_;
  const std::string path_;
  const std::string file_text_;
  const std::thread::id thread_;  // the request's, for the opens nested in it
  StoreFileId file_;
};

// Takes a lease for a connection about to open `db_file`, at which `seen` was found. While
// connections of this process to another file of that name are open, waits for them until
// `deadline`, then fails with "runtime database at {file_text} was replaced and its old file
// is still in use". Fails at once with replaced_during_request when this thread holds one of
// them: its request began on the old file.
Result<std::unique_ptr<StoreLease>> lease_store_file(
    const std::filesystem::path& db_file, const std::string& file_text, StoreFileId seen,
    std::chrono::steady_clock::time_point deadline);

// Right after `db` has opened the leased name, before its first statement: whether it holds
// the file the lease is for. When not (the name changed in between), the caller closes it
// and leases anew.
bool confirm_store_file(StoreLease& lease, sqlite3* db);

// For the file layer: a connection opened the write-ahead log or journal `name` of a store.
void note_store_companion(const char* name);

// "runtime database at {file_text} was replaced during the request"
Error replaced_during_request(const std::string& file_text);

// Opens now waiting for a replaced file's connections to close, for tests.
int store_opens_waiting();

}  // namespace quor::db
