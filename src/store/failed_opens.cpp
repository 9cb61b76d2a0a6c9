/*
 * Keeps a small mutex-guarded table of failed store opens by path. A remembered error is returned
 * only while the files' identity still matches. It also sorts SQLite codes into lasting faults and
 * others.
 */
#include "store/failed_opens.h"

#include <sqlite3.h>

#include <algorithm>

namespace quor::db {

std::optional<Error> FailedOpens::find(const std::string& path, const StoreIdentity& identity) {
  std::lock_guard lock(mu_);
  for (const Entry& e : entries_) {
    // remember keeps at most one entry per path, so the first match decides. A changed identity
    // reports nothing rather than the old error.
    if (e.path == path) {
      if (e.identity == identity) return e.error;
      return std::nullopt;
    }
  }
  return std::nullopt;
}

void FailedOpens::remember(const std::string& path, const StoreIdentity& identity,
                           const Error& error) {
  // A store whose file is gone has nothing that identifies what failed.
  if (identity.files[0].ino == 0) return;
  std::lock_guard lock(mu_);
  // Dropping the old entry first keeps one entry per path.
  std::erase_if(entries_, [&path](const Entry& e) { return e.path == path; });
  // Eviction drops the front, which is the oldest entry.
  if (entries_.size() >= capacity_) entries_.pop_front();
  entries_.push_back({path, identity, error});
}

void FailedOpens::forget(const std::string& path) {
  std::lock_guard lock(mu_);
  if (entries_.empty()) return;
  std::erase_if(entries_, [&path](const Entry& e) { return e.path == path; });
}

FailedOpens& failed_opens() {
  static FailedOpens table(64);
  return table;
}

bool is_lasting_failure(int sqlite_code) {
  // Masking keeps the primary code, so extended codes such as SQLITE_CORRUPT_VTAB count as
  // SQLITE_CORRUPT.
  switch (sqlite_code & 0xff) {
    case SQLITE_CORRUPT:
    case SQLITE_NOTADB:
    case SQLITE_TOOBIG:
      return true;
    default:
      return false;
  }
}

}  // namespace quor::db
