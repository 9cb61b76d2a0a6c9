// Opens of a store that failed for a reason its files carry: corrupt, not a database, a
// value over the length limit, a schema refused. Such a failure may cost a walk through
// the whole file (a DROP or an index build that meets the fault at its end), and it
// would be paid again by every request: a later open of the same unchanged files fails
// the same way at once.
#pragma once

#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>
#include <string>

#include "models/error.h"
#include "store/vfs.h"

namespace quor::db {

class FailedOpens {
 public:
  explicit FailedOpens(size_t capacity) : capacity_(capacity) {}

  // The error of the last failed open of `path`, when its files are as they were then.
  std::optional<Error> find(const std::string& path, const StoreIdentity& identity);
  // Keeps `error` for `path` as its files stand now (`identity`, taken once the failed
  // attempt has closed them); the oldest entry goes when the table is full.
  void remember(const std::string& path, const StoreIdentity& identity, const Error& error);
  void forget(const std::string& path);

 private:
  struct Entry {
    std::string path;
    StoreIdentity identity;
    Error error;
  };
  std::mutex mu_;
  std::deque<Entry> entries_;  // oldest first
  const size_t capacity_;
};

// The daemon's table: a few dozen planted stores at most are worth remembering.
FailedOpens& failed_opens();

// Whether an SQLite result code names a fault of the files themselves, which stays
// while they stay as they are. Busy, locked, full, I/O and permission errors do not.
bool is_lasting_failure(int sqlite_code);

}  // namespace quor::db
