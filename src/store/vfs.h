// The file layer of every store connection. A cloned repository chooses its database
// file and the companions beside it; a planted journal may name any file as its
// super-journal, which SQLite would read whole and then delete. The store's files are
// "runtime.sqlite3" and its "-journal", "-wal" and "-shm" companions, and no others.
#pragma once

#include <sqlite3.h>
#include <sys/types.h>

#include <cstdint>
#include <filesystem>

#include "models/error.h"

namespace quor::db {

// The VFS to name in sqlite3_open_v2 for a store: the default one, except that it
// opens only a store's own files, and only when absent or a regular file of one link
// (never a FIFO that would block the open, never another name's file), answers "absent" for every
// other name, deletes only a store's journal or write-ahead log, and only when the name still
// holds the one its connections opened (see leases.h), and never opens a super-journal.
// Registered (not as the default) on first use; nullptr when that failed.
const char* store_vfs_name();

// The descriptor through which a connection of the store's file layer holds its database
// file; -1 when there is none.
int store_file_descriptor(sqlite3* db);

// What identifies the files of one store as they stand: each of the database, its
// journal and its write-ahead log by device, inode, size and change times (all zero
// when absent). The shared-memory index is left out: it only mirrors the log.
struct StoreIdentity {
  struct File {
    dev_t dev = 0;
    ino_t ino = 0;
    off_t size = 0;
    int64_t mtime_ns = 0;
    int64_t ctime_ns = 0;
    bool operator==(const File&) const = default;
  };
  File files[3];
  bool operator==(const StoreIdentity&) const = default;
};

// Checks the store's files before an open and gives their identity. Fails with
// "runtime database {path} has more than one link" for a hard-linked database file,
// "failed to open runtime database at {path}" (cause "{path} is not a regular file")
// for a database that exists as anything else, a link included (a FIFO would block
// the open),
// "runtime database companion {path} is not a regular file" when the "-journal",
// "-wal" or "-shm" exists as anything but a regular file, "runtime database companion
// {path} has more than one link" for a hard-linked one (SQLite would write the other
// name's file), and "runtime database companion {path} names a super-journal" for a
// journal that names one (only a transaction over several databases leaves one, and
// the daemon never runs such a transaction: the journal was planted).
Result<StoreIdentity> check_store_files(const std::filesystem::path& db_file);

// The identity alone, as check_store_files gives it, without the checks.
StoreIdentity store_identity(const std::filesystem::path& db_file);

}  // namespace quor::db
