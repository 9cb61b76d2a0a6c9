#include "store/leases.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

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

#include "store/vfs.h"

namespace quor::db {

namespace {

struct StoreLog {
  StoreFileId id;
  bool wal;
};

// A log of a file that left the name which could not be cleared away: while it lies at
// `path`, no connection opens the file that now has the name.
struct InTheWay {
  std::string path;
  StoreFileId id;
  StoreFileId owner;  // the file it belongs to; back at the name, the log is its own again
  bool set_aside;     // renamed aside (it holds what its file still needs), else removed
  int err;
};

// A log put at the name `db`'s log has while the connections of the file `not_for` used
// another, or after they left it without one: its commits were not made on that file as
// they have it, and read with it they would corrupt it. While both lie at their names, no
// connection opens the file; a file renamed in after the log (a restore's last step) takes it.
struct ForeignLog {
  std::string db;
  StoreFileId log;
  StoreFileId not_for;
};

// What the last connection to a file that left its name found out before it closed.
enum class Fate { kUnknown, kCheckpointed, kNoName };

}  // namespace

// The connections of one store file. Its mutex is never held while the table's is taken.
struct StoreEntry {
  std::mutex mu;
  std::condition_variable released;
  int holders = 0;                       // leases taken, confirmed or not
  int connections = 0;                   // confirmed leases whose connection is not closing
  std::vector<std::thread::id> threads;  // the thread of each lease
  StoreFileId file;                      // the file they hold; none until a file made is confirmed
  bool log_changed = false;              // a connection met another log at the name than theirs
  bool closing = false;                  // the last connection of a moved file is closing
  Fate fate = Fate::kUnknown;
  std::vector<StoreLog> logs;  // the logs their connections opened and have not deleted
  // The write-ahead log at the name when the first of the connections was confirmed: a
  // log with commits that arrives after that came with another file.
  StoreFileId log_at_confirm;
  // The file the last connection closed on, its log then removed unless another program
  // still used it.
  StoreFileId left_clean;
  std::vector<InTheWay> in_the_way;
  std::optional<ForeignLog> foreign;
  // The file the last connection held, kept by a path descriptor for a while after it
  // closed: a name found empty meanwhile while that file still has a name elsewhere is
  // waited on, not made anew, since a backup step that moves the store aside brings it back.
  // A path descriptor, since closing any other descriptor of the file would drop the
  // process's locks on it.
  int departed_fd = -1;
  StoreFileId departed_file;  // the file departed_fd names
  std::chrono::steady_clock::time_point departed_until;
  std::vector<std::string> stems;  // the names SQLite gives the file (under the table's mutex)
  bool listed = false;             // in the table's list of departed files (under its mutex)
};

namespace {

struct DirHash {
  size_t operator()(const StoreFileId& id) const {
    return std::hash<uint64_t>()(static_cast<uint64_t>(id.ino) * 31 +
                                 static_cast<uint64_t>(id.dev));
  }
};

// The entries by state directory, and by the name SQLite gives the file, which its
// companions' names extend.
struct Table {
  std::mutex mu;
  std::unordered_map<StoreFileId, std::shared_ptr<StoreEntry>, DirHash> by_dir;
  std::unordered_map<std::string, StoreFileId> dir_by_stem;
  std::vector<StoreFileId> departed;  // the entries that may hold a departed file
  std::chrono::steady_clock::time_point next_sweep;
};

Table& table() {
  static Table t;
  return t;
}

// How long a file moved aside is waited for: as long as a busy lock is.
constexpr auto kDepartedWait = std::chrono::milliseconds(5000);
constexpr auto kDepartedPoll = std::chrono::milliseconds(2);

std::atomic<int> opens_waiting = 0;
thread_local bool log_refused = false;

std::mutex faults_mu;
StoreCleanupFaults faults;

StoreCleanupFaults current_faults() {
  std::lock_guard lock(faults_mu);
  return faults;
}

StoreFileId file_at(const std::string& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) return {};
  return {st.st_dev, st.st_ino};
}

std::string parent_of(const std::string& path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

std::shared_ptr<StoreEntry> entry_for(StoreFileId dir) {
  Table& t = table();
  std::lock_guard lock(t.mu);
  std::shared_ptr<StoreEntry>& slot = t.by_dir[dir];
  if (!slot) slot = std::make_shared<StoreEntry>();
  return slot;
}

// The entry of the store whose companion `name` is, by the name's stem.
std::shared_ptr<StoreEntry> entry_of_companion(std::string_view name, std::string_view suffix) {
  if (!name.ends_with(suffix)) return nullptr;
  const std::string stem(name.substr(0, name.size() - suffix.size()));
  Table& t = table();
  std::lock_guard lock(t.mu);
  const auto s = t.dir_by_stem.find(stem);
  if (s == t.dir_by_stem.end()) return nullptr;
  const auto e = t.by_dir.find(s->second);
  return e == t.by_dir.end() ? nullptr : e->second;
}

// Under the table's mutex: removes the entry of `dir` with the names SQLite gave its file.
void erase_entry(
    Table& t, std::unordered_map<StoreFileId, std::shared_ptr<StoreEntry>, DirHash>::iterator it) {
  for (const std::string& stem : it->second->stems) {
    if (auto s = t.dir_by_stem.find(stem); s != t.dir_by_stem.end() && s->second == it->first) {
      t.dir_by_stem.erase(s);
    }
  }
  t.by_dir.erase(it);
}

// An entry goes with its last user, unless something of an old file still lies in the way.
void drop_if_unused(StoreFileId dir, std::shared_ptr<StoreEntry>& entry) {
  Table& t = table();
  std::lock_guard lock(t.mu);
  const auto it = t.by_dir.find(dir);
  // Only the table and `entry` hold it, and no one takes it without the table's mutex.
  if (it != t.by_dir.end() && it->second == entry && entry.use_count() == 2) {
    bool kept;
    {
      std::lock_guard entry_lock(entry->mu);
      kept = !entry->in_the_way.empty() || entry->departed_fd >= 0 || entry->foreign;
    }
    if (!kept) erase_entry(t, it);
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

// 0, or the error of removing `path`. Removing what is already gone succeeds.
int remove_file(const std::string& path) {
  if (int err = current_faults().remove) return err;
  if (::unlink(path.c_str()) == 0 || errno == ENOENT) return 0;
  return errno;
}

// Never over another file: a name taken stays as it is.
int rename_aside(const std::string& from, const std::string& to) {
  if (int err = current_faults().rename) return err;
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
  if (errno != EINVAL && errno != ENOSYS) return errno;
  if (exists(to)) return EEXIST;
  return ::rename(from.c_str(), to.c_str()) == 0 ? 0 : errno;
}

// Renames the log `log` (with its index when `with_shm`) to a free "<name>.replaced-<time>".
int set_aside(const std::string& log, bool with_shm, const std::string& shm) {
  constexpr int kNames = 1000;
  const std::string stamp = ".replaced-" + utc_stamp();
  for (int n = 0; n < kNames; ++n) {
    const std::string suffix = n == 0 ? stamp : stamp + "-" + std::to_string(n);
    if (exists(log + suffix) || (with_shm && exists(shm + suffix))) continue;
    if (int err = rename_aside(log, log + suffix); err != 0) {
      if (err == EEXIST) continue;
      return err;
    }
    if (with_shm) (void)rename_aside(shm, shm + suffix);
    return 0;
  }
  return EEXIST;
}

// Clears one log of a file that left the name: removed, or renamed aside; 0 or the error.
int clear_log(const InTheWay& log) {
  const bool wal = log.path.ends_with("-wal");
  const std::string shm = log.path.substr(0, log.path.size() - 4) + "-shm";
  if (log.set_aside) return set_aside(log.path, wal && exists(shm), shm);
  if (int err = remove_file(log.path)) return err;
  return wal ? remove_file(shm) : 0;
}

// After the last connection to a file that left the name `path` has closed: its logs that
// still lie at their names are removed, or set aside when they hold what a file that still
// has a name lacks. What neither can clear stays in the way.
void clean_up(StoreEntry& e, const std::string& path) {
  for (const StoreLog& log : e.logs) {
    const std::string name = path + (log.wal ? "-wal" : "-journal");
    if (file_at(name) != log.id) continue;
    const bool needed = e.fate == Fate::kUnknown || (!log.wal && e.fate == Fate::kCheckpointed);
    InTheWay item{name, log.id, e.file, needed, 0};
    item.err = clear_log(item);
    if (item.err != 0) e.in_the_way.push_back(std::move(item));
  }
}

// Tries again what an earlier clean-up could not clear; what still lies there is the error.
std::optional<Error> clear_in_the_way(StoreEntry& e, const std::string& path,
                                      const std::string& file_text) {
  const StoreFileId named = file_at(path);
  std::erase_if(e.in_the_way, [&](InTheWay& item) {
    if (file_at(item.path) != item.id || named == item.owner) return true;
    item.err = clear_log(item);
    return item.err == 0;
  });
  if (e.in_the_way.empty()) return std::nullopt;
  const InTheWay& item = e.in_the_way.front();
  return Error("runtime database at " + file_text + " was replaced and the old file's log " +
               item.path + " is still beside it: " + os_error(item.err).message());
}

void forget_departed(StoreEntry& e) {
  if (e.departed_fd >= 0) ::close(e.departed_fd);
  e.departed_fd = -1;
  e.departed_file = {};
}

// Whether an open that found the name empty (`now`) waits for the file that left it to
// come back: while it still has a name elsewhere, for a while.
bool waiting_for_departed(StoreEntry& e, StoreFileId now) {
  if (e.departed_fd < 0 || now.ino != 0) return false;
  struct stat st;
  if (std::chrono::steady_clock::now() >= e.departed_until || ::fstat(e.departed_fd, &st) != 0 ||
      st.st_nlink == 0) {
    forget_departed(e);
    return false;
  }
  return true;
}

// Whether a log with commits lies beside the store `db` without its index: what a copy or a
// rename brings. A live connection keeps the index; one that ended cleanly removed both.
bool brought_log_at(const std::string& db) {
  struct stat st;
  return ::lstat((db + "-wal").c_str(), &st) == 0 && st.st_size > 0 && !exists(db + "-shm");
}

// Whether a foreign log still lies beside the file it did not come with.
bool foreign_in_the_way(StoreEntry& e) {
  if (!e.foreign) return false;
  if (file_at(e.foreign->db) == e.foreign->not_for &&
      file_at(e.foreign->db + "-wal") == e.foreign->log) {
    return true;
  }
  e.foreign.reset();
  return false;
}

// Closes, now and then, the departed files no open has come for in time.
void sweep_departed() {
  Table& t = table();
  std::lock_guard lock(t.mu);
  const auto now = std::chrono::steady_clock::now();
  if (t.departed.empty() || now < t.next_sweep) return;
  t.next_sweep = now + std::chrono::seconds(1);
  std::erase_if(t.departed, [&](StoreFileId dir) {
    const auto it = t.by_dir.find(dir);
    if (it == t.by_dir.end()) return true;
    StoreEntry& e = *it->second;
    bool unused;
    {
      std::lock_guard entry_lock(e.mu);
      if ((e.departed_fd >= 0 && now < e.departed_until) || foreign_in_the_way(e)) return false;
      forget_departed(e);
      e.listed = false;
      // No one else holds it, and no one takes it without the table's mutex.
      unused = it->second.use_count() == 1 && e.in_the_way.empty() && e.holders == 0;
    }
    // Erased with its lock released: erasing frees it.
    if (unused) erase_entry(t, it);
    return true;
  });
}

// A path descriptor of the file open as `fd`, or -1.
int path_descriptor(int fd) {
  const std::string self = "/proc/self/fd/" + std::to_string(fd);
  return ::open(self.c_str(), O_PATH | O_CLOEXEC);
}

bool checkpoint(sqlite3* db) {
  if (current_faults().checkpoint != 0) return false;
  return sqlite3_wal_checkpoint_v2(db, "main", SQLITE_CHECKPOINT_TRUNCATE, nullptr, nullptr) ==
         SQLITE_OK;
}

}  // namespace

StoreLease::StoreLease(std::shared_ptr<StoreEntry> entry, std::string path, std::string file_text,
                       StoreFileId dir)
    : entry_(std::move(entry)),
      path_(std::move(path)),
      file_text_(std::move(file_text)),
      dir_(dir),
      thread_(std::this_thread::get_id()) {}

StoreLease::~StoreLease() {
  {
    std::lock_guard lock(entry_->mu);
    StoreEntry& e = *entry_;
    e.threads.erase(std::find(e.threads.begin(), e.threads.end(), thread_));
    if (--e.holders == 0) {
      if (e.file.ino != 0 && file_at(path_) != e.file) clean_up(e, path_);
      e.file = {};
      e.logs.clear();
      e.log_changed = e.closing = false;
      e.fate = Fate::kUnknown;
    }
    e.released.notify_all();
  }
  drop_if_unused(dir_, entry_);
}

bool StoreLease::file_in_place() const { return file_at(path_) == file_; }

void StoreLease::close_connection(sqlite3* db) {
  StoreEntry& e = *entry_;
  bool last = false;
  bool moved = false;
  {
    std::lock_guard lock(e.mu);
    if (file_.ino != 0 && --e.connections == 0) {
      last = true;
      moved = file_at(path_) != file_;
      // No connection of this process joins the file until its log is dealt with.
      e.closing = moved;
      // Marked before the close removes the log, so that no log put there after that
      // passes for one this process left.
      if (!moved) e.left_clean = file_;
    }
  }
  if (last) {
    // A file moved aside is made whole where it went; one without a name has no reader.
    struct stat st;
    const int fd = store_file_descriptor(db);
    Fate fate = Fate::kUnknown;
    bool named = false;
    if (fd >= 0 && ::fstat(fd, &st) == 0) {
      if (st.st_nlink == 0) {
        fate = Fate::kNoName;
      } else {
        named = true;
        if (moved && checkpoint(db)) fate = Fate::kCheckpointed;
      }
    }
    bool kept = false;
    {
      std::lock_guard lock(e.mu);
      if (moved) e.fate = fate;
      // A log renamed in beside the file while its connections wrote their own.
      const auto own_log =
          std::find_if(e.logs.begin(), e.logs.end(), [](const StoreLog& log) { return log.wal; });
      const StoreFileId named_log = file_at(path_ + "-wal");
      if (!moved && own_log != e.logs.end() && named_log.ino != 0 && named_log != own_log->id) {
        e.foreign = ForeignLog{path_, named_log, file_};
      }
      if (named) {
        // One path descriptor serves while the requests of a store meet the same file.
        if (e.departed_fd < 0 || e.departed_file != file_) {
          forget_departed(e);
          e.departed_fd = path_descriptor(fd);
          e.departed_file = file_;
        }
        e.departed_until = std::chrono::steady_clock::now() + kDepartedWait;
        kept = e.departed_fd >= 0;
      }
    }
    if (kept) {
      Table& t = table();
      std::lock_guard lock(t.mu);
      if (!e.listed) {
        e.listed = true;
        t.departed.push_back(dir_);
      }
    }
  }
  sqlite3_close_v2(db);
}

Result<std::unique_ptr<StoreLease>> lease_store_file(
    const std::filesystem::path& db_file, const std::string& file_text, StoreFileId seen,
    std::chrono::steady_clock::time_point deadline) {
  std::string path = db_file.native();
  const StoreFileId dir = file_at(parent_of(path));
  sweep_departed();
  std::shared_ptr<StoreEntry> entry = entry_for(dir);
  std::optional<Error> refused;
  {
    std::unique_lock lock(entry->mu);
    StoreEntry& e = *entry;
    StoreFileId now = seen;
    // Nothing tells of a rename: while a log lies in the way or the file is away, the name
    // is looked at again and again.
    auto look_again = [&] {
      ++opens_waiting;
      e.released.wait_for(lock, kDepartedPoll);
      --opens_waiting;
      now = file_at(path);
    };
    for (;;) {
      if ((refused = clear_in_the_way(e, path, file_text))) break;
      if (e.holders == 0 && now.ino != 0 && now == e.left_clean && brought_log_at(path)) {
        e.foreign = ForeignLog{path, file_at(path + "-wal"), now};
      }
      if (e.holders == 0 && foreign_in_the_way(e)) {
        if (std::chrono::steady_clock::now() >= deadline) {
          refused = Error("runtime database at " + file_text +
                          " has beside it a log that is not its own: " + e.foreign->db +
                          "-wal was put there after the daemon last wrote the file");
          break;
        }
        look_again();
        continue;
      }
      if (e.holders == 0 && waiting_for_departed(e, now)) {
        look_again();
        continue;
      }
      if (!e.closing && (e.holders == 0 || (e.file == now && !e.log_changed))) break;
      const auto& threads = e.threads;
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
      e.released.wait_until(lock, deadline);
      --opens_waiting;
      now = file_at(path);
    }
    if (!refused) {
      if (e.holders == 0) e.file = now;
      ++e.holders;
      e.threads.push_back(std::this_thread::get_id());
    }
  }
  if (refused) {
    drop_if_unused(dir, entry);
    return std::unexpected(std::move(*refused));
  }
  return std::unique_ptr<StoreLease>(
      new StoreLease(std::move(entry), std::move(path), file_text, dir));
}

bool confirm_store_file(StoreLease& lease, sqlite3* db) {
  // The file the connection holds, asked of its descriptor; the one at the name; and the
  // directory the entry stands for, which a restore of the whole directory replaces.
  struct stat st;
  const int fd = store_file_descriptor(db);
  if (fd < 0 || ::fstat(fd, &st) != 0) return false;
  const StoreFileId own{st.st_dev, st.st_ino};
  if (file_at(lease.path_) != own || file_at(parent_of(lease.path_)) != lease.dir_) return false;
  StoreEntry& e = *lease.entry_;
  {
    std::lock_guard lock(e.mu);
    if (e.file.ino == 0) {
      e.file = own;
      e.released.notify_all();
    } else if (e.file != own) {
      return false;
    }
    if (e.connections == 0) {
      e.log_at_confirm = file_at(lease.path_ + "-wal");
      // The daemon left the file without a log; one with commits but without the index
      // every live connection keeps was put there since (a restore, its log first).
      if (own == e.left_clean && brought_log_at(lease.path_)) {
        e.foreign = ForeignLog{lease.path_, e.log_at_confirm, own};
        return false;
      }
      e.left_clean = {};
    }
    ++e.connections;
  }
  lease.file_ = own;
  const char* name = sqlite3_db_filename(db, "main");
  if (name != nullptr && *name != '\0') {
    Table& t = table();
    std::lock_guard lock(t.mu);
    if (std::find(e.stems.begin(), e.stems.end(), name) == e.stems.end()) {
      e.stems.emplace_back(name);
    }
    t.dir_by_stem[name] = lease.dir_;
  }
  return true;
}

bool note_store_log(const char* name, StoreFileId id, bool wal, bool empty) {
  std::shared_ptr<StoreEntry> entry = entry_of_companion(name, wal ? "-wal" : "-journal");
  if (!entry) return true;
  std::lock_guard lock(entry->mu);
  StoreEntry& e = *entry;
  for (const StoreLog& log : e.logs) {
    if (log.wal != wal) continue;
    if (log.id == id) return true;
    // Two connections of one file on two logs would each miss what the other wrote.
    if (wal) {
      e.log_changed = true;
      log_refused = true;
      return false;
    }
  }
  // Renamed in between the file's open and its log's (a restore bringing its log, the log
  // first): it is not this file's. The open is made anew and finds what the name then holds.
  if (wal && !empty && e.connections > 0 && id != e.log_at_confirm) {
    log_refused = true;
    return false;
  }
  e.logs.push_back({id, wal});
  return true;
}

bool may_delete_store_log(const char* name, bool wal) {
  std::shared_ptr<StoreEntry> entry = entry_of_companion(name, wal ? "-wal" : "-journal");
  if (!entry) return true;
  const StoreFileId at = file_at(name);
  std::lock_guard lock(entry->mu);
  StoreEntry& e = *entry;
  bool opened_one = false;
  for (auto it = e.logs.begin(); it != e.logs.end(); ++it) {
    if (it->wal != wal) continue;
    if (it->id == at) {
      e.logs.erase(it);
      return true;
    }
    opened_one = true;
  }
  // Another file than the connections' own now has the name: it came with the new file.
  return !opened_one;
}

bool take_store_log_refused() { return std::exchange(log_refused, false); }

Error replaced_during_request(const std::string& file_text) {
  return Error("runtime database at " + file_text + " was replaced during the request");
}

int store_opens_waiting() { return opens_waiting.load(); }

void set_store_cleanup_faults(StoreCleanupFaults f) {
  std::lock_guard lock(faults_mu);
  faults = f;
}

}  // namespace quor::db
