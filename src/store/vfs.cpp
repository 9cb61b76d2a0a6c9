#include "store/vfs.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <iterator>
#include <string>
#include <string_view>

#include "store/leases.h"
#include "store/target_root.h"

namespace quor::db {
namespace {

constexpr const char* kVfsName = "quor-store";
constexpr std::string_view kDbFileName = "runtime.sqlite3";

sqlite3_vfs* base_vfs = nullptr;
sqlite3_vfs store_vfs;

// The name's last component is the database file (when `with_main`), its journal or
// write-ahead log, or its shared-memory file (when `with_shm`).
bool is_store_file(std::string_view path, bool with_main, bool with_shm) {
  const size_t slash = path.rfind('/');
  std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  if (!name.starts_with(kDbFileName)) return false;
  name.remove_prefix(kDbFileName.size());
  return (with_main && name.empty()) || name == "-journal" || name == "-wal" ||
         (with_shm && name == "-shm");
}

// Absent, or a regular file that no other name shares.
bool absent_or_lone_file(const char* path) {
  struct stat st;
  return ::lstat(path, &st) != 0 || (S_ISREG(st.st_mode) && st.st_nlink == 1);
}

// SQLite's unix file begins with its methods, its VFS, its lock record and then its
// descriptor. Each read checks that the value is an open descriptor SQLite made
// (close-on-exec), and the callers check the file it names.
struct UnixFileHead {
  const sqlite3_io_methods* methods;
  sqlite3_vfs* vfs;
  void* inode;
  int fd;
};

int descriptor_of(sqlite3_file* file) {
  if (file == nullptr || file->pMethods == nullptr) return -1;
  const int fd = reinterpret_cast<const UnixFileHead*>(file)->fd;
  const int flags = fd >= 0 ? ::fcntl(fd, F_GETFD) : -1;
  return flags >= 0 && (flags & FD_CLOEXEC) != 0 ? fd : -1;
}

int refuse_opened(sqlite3_file* file) {
  file->pMethods->xClose(file);
  file->pMethods = nullptr;
  return SQLITE_CANTOPEN;
}

int store_open(sqlite3_vfs*, sqlite3_filename name, sqlite3_file* file, int flags, int* out_flags) {
  // Temporary files have no name; SQLite makes and removes them itself.
  if (name != nullptr && ((flags & SQLITE_OPEN_SUPER_JOURNAL) != 0 ||
                          !is_store_file(name, true, false) || !absent_or_lone_file(name))) {
    file->pMethods = nullptr;
    return SQLITE_CANTOPEN;
  }
  const int rc = base_vfs->xOpen(base_vfs, name, file, flags, out_flags);
  constexpr int kNamed = SQLITE_OPEN_MAIN_DB | SQLITE_OPEN_WAL | SQLITE_OPEN_MAIN_JOURNAL;
  if (rc != SQLITE_OK || name == nullptr || (flags & kNamed) == 0) return rc;
  // Which file was opened is asked of the descriptor: the name may hold another by now.
  struct stat st;
  const int fd = descriptor_of(file);
  if (fd < 0 || ::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return refuse_opened(file);
  if ((flags & (SQLITE_OPEN_WAL | SQLITE_OPEN_MAIN_JOURNAL)) != 0 &&
      !note_store_log(name, {st.st_dev, st.st_ino}, (flags & SQLITE_OPEN_WAL) != 0,
                      st.st_size == 0)) {
    return refuse_opened(file);
  }
  return rc;
}

// A log or journal that came with another file than the connections' own is not theirs
// to delete: it stays, and the delete succeeds as far as they are concerned.
int store_delete(sqlite3_vfs*, const char* name, int sync_dir) {
  if (!is_store_file(name, false, false)) return SQLITE_IOERR_DELETE;
  if (!may_delete_store_log(name, std::string_view(name).ends_with("-wal"))) return SQLITE_OK;
  return base_vfs->xDelete(base_vfs, name, sync_dir);
}

// A super-journal that a journal names is absent: the journal is then taken as
// committed and removed, which is all a store needs, since the daemon never writes
// two databases in one transaction.
int store_access(sqlite3_vfs*, const char* name, int flags, int* result) {
  if (!is_store_file(name, true, true)) {
    *result = 0;
    return SQLITE_OK;
  }
  return base_vfs->xAccess(base_vfs, name, flags, result);
}

bool register_store_vfs() {
  base_vfs = sqlite3_vfs_find(nullptr);
  if (base_vfs == nullptr) return false;
  store_vfs = *base_vfs;
  store_vfs.pNext = nullptr;
  store_vfs.zName = kVfsName;
  store_vfs.xOpen = store_open;
  store_vfs.xDelete = store_delete;
  store_vfs.xAccess = store_access;
  return sqlite3_vfs_register(&store_vfs, 0) == SQLITE_OK;
}

// Whether a journal ends as one of a transaction over several databases does: with the
// name of its super-journal, which SQLite would open, read and then delete when it
// rolls the journal back. The daemon never writes such a transaction.
bool names_super_journal(const std::string& journal, off_t size) {
  constexpr unsigned char kMagic[] = {0xd9, 0xd5, 0x05, 0xf9, 0x20, 0xa1, 0x63, 0xd7};
  if (size < 16) return false;
  const int fd = ::open(journal.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return false;
  unsigned char tail[sizeof kMagic];
  const bool named = ::pread(fd, tail, sizeof tail, size - static_cast<off_t>(sizeof tail)) ==
                         static_cast<ssize_t>(sizeof tail) &&
                     std::memcmp(tail, kMagic, sizeof tail) == 0;
  ::close(fd);
  return named;
}

}  // namespace

const char* store_vfs_name() {
  static const bool registered = register_store_vfs();
  return registered ? kVfsName : nullptr;
}

int store_file_descriptor(sqlite3* db) {
  sqlite3_file* file = nullptr;
  if (sqlite3_file_control(db, "main", SQLITE_FCNTL_FILE_POINTER, &file) != SQLITE_OK) return -1;
  return descriptor_of(file);
}

namespace {

StoreIdentity::File identity_of(const struct stat& st) {
  return {st.st_dev, st.st_ino, st.st_size,
          int64_t{st.st_mtim.tv_sec} * 1'000'000'000 + st.st_mtim.tv_nsec,
          int64_t{st.st_ctim.tv_sec} * 1'000'000'000 + st.st_ctim.tv_nsec};
}

// The database, its journal, its write-ahead log and its shared-memory index.
constexpr const char* kStoreSuffixes[] = {"", "-journal", "-wal", "-shm"};

}  // namespace

Result<StoreIdentity> check_store_files(const std::filesystem::path& db_file) {
  StoreIdentity identity;
  bool db_not_regular = false;
  for (size_t i = 0; i < std::size(kStoreSuffixes); ++i) {
    const std::string path = db_file.native() + kStoreSuffixes[i];
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0) continue;
    const std::string what = i == 0 ? "runtime database " : "runtime database companion ";
    if (!S_ISREG(st.st_mode)) {
      // The companions are named first; the database's kind fails its open.
      if (i == 0) {
        db_not_regular = true;
        continue;
      }
      return fail(what + lossy_path_text(path) + " is not a regular file");
    }
    if (st.st_nlink > 1) {
      return fail(what + lossy_path_text(path) + " has more than one link");
    }
    if (i == 1 && names_super_journal(path, st.st_size)) {
      return fail(what + lossy_path_text(path) + " names a super-journal");
    }
    if (i < std::size(identity.files)) identity.files[i] = identity_of(st);
  }
  if (db_not_regular) {
    const std::string text = lossy_path_text(db_file);
    return std::unexpected(Error(text + " is not a regular file")
                               .context("failed to open runtime database at " + text));
  }
  return identity;
}

StoreIdentity store_identity(const std::filesystem::path& db_file) {
  StoreIdentity identity;
  for (size_t i = 0; i < std::size(identity.files); ++i) {
    struct stat st;
    if (::lstat((db_file.native() + kStoreSuffixes[i]).c_str(), &st) == 0) {
      identity.files[i] = identity_of(st);
    }
  }
  return identity;
}

}  // namespace quor::db
