// The file layer of every store connection. A cloned repository chooses its database
// file and the companions beside it; a planted journal may name any file as its
// super-journal, which SQLite would read whole and then delete. The store's files are
// "runtime.sqlite3" and its "-journal", "-wal" and "-shm" companions, and no others.
#pragma once

#include <filesystem>

#include "models/error.h"

namespace quor::db {

// The VFS to name in sqlite3_open_v2 for a store: the default one, except that it
// opens only a store's own files, and only when absent or regular (never a FIFO that
// would block the open), answers "absent" for every other name, deletes only a
// store's journal or write-ahead log, and never opens a super-journal. Registered
// (not as the default) on first use; nullptr when that failed.
const char* store_vfs_name();

// Fails with "runtime database companion {path} is not a regular file" when the
// database's "-journal", "-wal" or "-shm" exists as anything but a regular file, and
// with "runtime database companion {path} names a super-journal" for a journal that
// names one (only a transaction over several databases leaves one, and the daemon
// never runs such a transaction: the journal was planted).
Status check_store_companions(const std::filesystem::path& db_file);

// True when `path` exists as something other than a regular file (a link included).
bool exists_not_regular(const char* path);

}  // namespace quor::db
