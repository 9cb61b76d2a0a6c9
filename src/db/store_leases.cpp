#include "db/store_leases.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <ctime>
#include <mutex>
#include <optional>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace quor::db {

// The connections of one store path. Its mutex is never held while the table's is taken.
struct StoreEntry {
  std::mutex mu;
  std::condition_variable released;
  int holders = 0;                       // leases taken, confirmed or not
  std::vector<std::thread::id> threads;  // the thread of each lease
  StoreFileId file;                      // the file they hold; none until a file made is confirmed
  StoreFileId wal;                       // the log and the journal their connections opened last
  StoreFileId journal;
  std::vector<std::string> stems;  // the names SQLite gives the file (under the table's mutex)
};

namespace {

// The entries by store path, and by the name SQLite gives the file, which its companions'
// names extend.
struct Table {
  std::mutex mu;
  std::unordered_map<std::string, std::shared_ptr<StoreEntry>> by_path;
  std::unordered_map<std::string, std::string> path_by_stem;
};

Table& table() {
  static Table t;
  return t;
}

std::atomic<int> opens_waiting = 0;

StoreFileId file_at(const std::string& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) return {};
  return {st.st_dev, st.st_ino};
}

std::shared_ptr<StoreEntry> entry_for(const std::string& path) {
  Table& t = table();
  std::lock_guard lock(t.mu);
  std::shared_ptr<StoreEntry>& slot = t.by_path[path];
  if (!slot) slot = std::make_shared<StoreEntry>();
  return slot;
}

// An entry goes with its last user: nothing in it outlives the connections.
void drop_if_unused(const std::string& path, std::shared_ptr<StoreEntry>& entry) {
  Table& t = table();
  std::lock_guard lock(t.mu);
  const auto it = t.by_path.find(path);
  // Only the table and `entry` hold it, and no one takes it without the table's mutex.
  if (it != t.by_path.end() && it->second == entry && entry.use_count() == 2) {
    for (const std::string& stem : entry->stems) {
      if (auto s = t.path_by_stem.find(stem); s != t.path_by_stem.end() && s->second == path) {
        t.path_by_stem.erase(s);
      }
    }
    t.by_path.erase(it);
  }
  entry.reset();
}

std::string utc_stamp() {
  const std::time_t now = std::time(nullptr);
  std::tm tm{};
  char text[32];
  if (::gmtime_r(&now, &tm) == nullptr ||
      std::strftime(text, sizeof text, "%Y%m%dT%H%M%SZ", &tm) == 0) {
    return "19700101T000000Z";
  }
  return text;
}

bool exists(const std::string& path) { return file_at(path).ino != 0; }

// Never over another file: an earlier replacement's set-aside log stays as it is.
void rename_aside(const std::string& from, const std::string& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return;
  if ((errno == EINVAL || errno == ENOSYS) && !exists(to)) (void)::rename(from.c_str(), to.c_str());
}

// Renames aside what the connections of a file that has left the name `db` left beside it:
// the log they wrote with its index, and their journal. Companions that came with the new
// file are not theirs and stay.
void set_aside(const std::string& db, const StoreEntry& entry) {
  const std::string wal = db + "-wal";
  const std::string shm = db + "-shm";
  const std::string journal = db + "-journal";
  std::vector<const std::string*> names;
  if (entry.wal.ino != 0 && file_at(wal) == entry.wal) {
    names.push_back(&wal);
    if (exists(shm)) names.push_back(&shm);
  }
  if (entry.journal.ino != 0 && file_at(journal) == entry.journal) names.push_back(&journal);
  if (names.empty()) return;
  const std::string stamp = ".replaced-" + utc_stamp();
  std::string suffix = stamp;
  for (int n = 1; n < 1000; ++n) {
    if (std::none_of(names.begin(), names.end(),
                     [&](const std::string* name) { return exists(*name + suffix); })) {
      break;
    }
    suffix = stamp + "-" + std::to_string(n);
  }
  for (const std::string* name : names) rename_aside(*name, *name + suffix);
}

}  // namespace

StoreLease::StoreLease(std::shared_ptr<StoreEntry> entry, std::string path, std::string file_text)
    : entry_(std::move(entry)),
      path_(std::move(path)),
      file_text_(std::move(file_text)),
      thread_(std::this_thread::get_id()) {}

StoreLease::~StoreLease() {
  {
    std::lock_guard lock(entry_->mu);
    StoreEntry& e = *entry_;
    e.threads.erase(std::find(e.threads.begin(), e.threads.end(), thread_));
    if (--e.holders == 0) {
      if (e.file.ino != 0 && file_at(path_) != e.file) set_aside(path_, e);
      e.file = e.wal = e.journal = {};
    }
    e.released.notify_all();
  }
  drop_if_unused(path_, entry_);
}

bool StoreLease::file_in_place() const { return file_at(path_) == file_; }

Result<std::unique_ptr<StoreLease>> lease_store_file(
    const std::filesystem::path& db_file, const std::string& file_text, StoreFileId seen,
    std::chrono::steady_clock::time_point deadline) {
  std::string path = db_file.native();
  std::shared_ptr<StoreEntry> entry = entry_for(path);
  std::optional<Error> refused;
  {
    std::unique_lock lock(entry->mu);
    StoreFileId now = seen;
    while (entry->holders > 0 && entry->file != now) {
      const auto& threads = entry->threads;
      if (std::find(threads.begin(), threads.end(), std::this_thread::get_id()) != threads.end()) {
        refused = replaced_during_request(file_text);
        break;
      }
      if (std::chrono::steady_clock::now() >= deadline) {
        refused = Error("runtime database at " + file_text +
                        " was replaced and its old file is still in use");
        break;
      }
      ++opens_waiting;
      entry->released.wait_until(lock, deadline);
      --opens_waiting;
      now = file_at(path);
    }
    if (!refused) {
      if (entry->holders == 0) {
        entry->file = now;
        entry->wal = entry->journal = {};
      }
      ++entry->holders;
      entry->threads.push_back(std::this_thread::get_id());
    }
  }
  if (refused) {
    drop_if_unused(path, entry);
    return std::unexpected(std::move(*refused));
  }
  return std::unique_ptr<StoreLease>(new StoreLease(std::move(entry), std::move(path), file_text));
}

bool confirm_store_file(StoreLease& lease, sqlite3* db) {
  StoreEntry& e = *lease.entry_;
  const StoreFileId now = file_at(lease.path_);
  {
    std::lock_guard lock(e.mu);
    if (now.ino == 0) return false;
    if (e.file.ino == 0) {
      // The open made the file: the one it holds must be the one at the name.
      int moved = 1;
      if (sqlite3_file_control(db, "main", SQLITE_FCNTL_HAS_MOVED, &moved) != SQLITE_OK ||
          moved != 0) {
        return false;
      }
      e.file = now;
      e.released.notify_all();
    } else if (now != e.file) {
      return false;
    }
  }
  lease.file_ = now;
  const char* name = sqlite3_db_filename(db, "main");
  if (name != nullptr && *name != '\0') {
    Table& t = table();
    std::lock_guard lock(t.mu);
    if (std::find(e.stems.begin(), e.stems.end(), name) == e.stems.end()) {
      e.stems.emplace_back(name);
      t.path_by_stem[name] = lease.path_;
    }
  }
  return true;
}

void note_store_companion(const char* name) {
  const std::string_view opened(name);
  StoreFileId StoreEntry::*slot = nullptr;
  std::string_view stem;
  for (auto [suffix, member] : {std::pair{std::string_view("-wal"), &StoreEntry::wal},
                                std::pair{std::string_view("-journal"), &StoreEntry::journal}}) {
    if (opened.ends_with(suffix)) {
      slot = member;
      stem = opened.substr(0, opened.size() - suffix.size());
    }
  }
  if (slot == nullptr) return;
  std::string path;
  std::shared_ptr<StoreEntry> entry;
  {
    Table& t = table();
    std::lock_guard lock(t.mu);
    const auto s = t.path_by_stem.find(std::string(stem));
    if (s == t.path_by_stem.end()) return;
    const auto e = t.by_path.find(s->second);
    if (e == t.by_path.end()) return;
    path = s->second;
    entry = e->second;
  }
  const StoreFileId id = file_at(name);
  {
    std::lock_guard lock(entry->mu);
    (*entry).*slot = id;
  }
  drop_if_unused(path, entry);
}

Error replaced_during_request(const std::string& file_text) {
  return Error("runtime database at " + file_text + " was replaced during the request");
}

int store_opens_waiting() { return opens_waiting.load(); }

}  // namespace quor::db
