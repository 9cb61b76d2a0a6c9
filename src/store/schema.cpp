#include "store/schema.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <system_error>
#include <thread>
#include <utility>

#include "store/failed_opens.h"
#include "store/leases.h"
#include "store/repo_files.h"
#include "store/schema_check.h"
#include "store/schema_sql.h"
#include "store/target_root.h"
#include "store/vfs.h"
#include "store/wait_budget.h"

namespace quor::db {
namespace {

constexpr const char* kPragmas =
    "PRAGMA journal_mode=WAL;"
    "PRAGMA synchronous=FULL;"
    "PRAGMA foreign_keys=ON;"
    "PRAGMA wal_autocheckpoint=1000;";

// The longest text or row SQLite may make: twice the request body limit, so a state
// that merges what two of the largest requests brought still fits.
constexpr int kValueLengthLimit = static_cast<int>(2 * kRepoFileLimit);

// The database's name with the root and what lies above it resolved, and
// ".agent/state/runtime.sqlite3" as it is.
std::filesystem::path resolved_above_root(const std::filesystem::path& file) {
  const std::filesystem::path state = file.parent_path();
  const std::filesystem::path agent = state.parent_path();
  std::error_code ec;
  const std::filesystem::path root = std::filesystem::canonical(agent.parent_path(), ec);
  if (ec) return file;
  return root / agent.filename() / state.filename() / file.filename();
}

// With URI names on, a relative root spelt "file:..." would be read as a URI and open
// some other file; "./" keeps it the plain path whose directory was just created.
std::string sqlite_name(const std::filesystem::path& file) {
  std::string native = file.native();
  if (native.starts_with("file:")) native.insert(0, "./");
  return native;
}

// `create`: the name was found empty. A file found there is opened, never made anew: gone
// by the time of the open, it may be on its way back (a store moved aside and back), and
// a file made meanwhile would be taken for the store.
Result<Connection> open_database(const std::filesystem::path& file, bool create, bool& gone) {
  const std::string native = sqlite_name(file);
  if (sqlite3_threadsafe() == 0) return fail("SQLite library is built single-threaded");
  const char* vfs = store_vfs_name();
  if (vfs == nullptr) return fail("SQLite refused the store's file layer");
  sqlite3* raw = nullptr;
  const int flags = SQLITE_OPEN_READWRITE | (create ? SQLITE_OPEN_CREATE : 0) | SQLITE_OPEN_URI |
                    SQLITE_OPEN_NOMUTEX |
                    // A planted link would have the schema written into whatever file it names.
                    SQLITE_OPEN_NOFOLLOW;
  int rc = sqlite3_open_v2(native.c_str(), &raw, flags, vfs);
  Connection conn(raw);  // SQLite hands back a handle even when the open fails
  // SQLite refuses a link in any component of the name, while the links that matter are
  // the repository's own: a new root under a linked parent (a linked home directory) is
  // opened again with what lies above it resolved.
  if (rc != SQLITE_OK && raw != nullptr &&
      sqlite3_extended_errcode(raw) == SQLITE_CANTOPEN_SYMLINK) {
    const std::filesystem::path resolved = resolved_above_root(file);
    if (resolved != file) {
      raw = nullptr;
      rc = sqlite3_open_v2(sqlite_name(resolved).c_str(), &raw, flags, vfs);
      conn = Connection(raw);
    }
  }
  if (rc != SQLITE_OK) {
    if (raw == nullptr) return fail(sqlite3_errstr(rc));
    gone = !create && (rc & 0xff) == SQLITE_CANTOPEN && !std::filesystem::exists(file);
    return std::unexpected(sqlite_error(raw));
  }
  if (sqlite3_extended_result_codes(raw, 1) != SQLITE_OK) return std::unexpected(sqlite_error(raw));
  if (sqlite3_busy_timeout(raw, static_cast<int>(wait_budget().count())) != SQLITE_OK)
    return std::unexpected(sqlite_error(raw));
  // The file may come with a cloned repository. The store creates no trigger and no
  // view, so none that it holds may run; nothing from its schema is trusted, no SQL
  // may corrupt it, and no value may grow past what requests can store.
  for (const auto& [option, value] :
       {std::pair{SQLITE_DBCONFIG_ENABLE_TRIGGER, 0}, std::pair{SQLITE_DBCONFIG_ENABLE_VIEW, 0},
        std::pair{SQLITE_DBCONFIG_TRUSTED_SCHEMA, 0}, std::pair{SQLITE_DBCONFIG_DEFENSIVE, 1}}) {
    if (sqlite3_db_config(raw, option, value, nullptr) != SQLITE_OK) {
      return std::unexpected(sqlite_error(raw));
    }
  }
  sqlite3_limit(raw, SQLITE_LIMIT_LENGTH, kValueLengthLimit);
  return conn;
}

std::atomic<OpenHook> open_hook = nullptr;

// The schema's version as the file says now; 0 when it cannot be read.
int64_t schema_version(Connection& conn) {
  Result<Statement> stmt = conn.prepare("PRAGMA schema_version");
  if (!stmt) return 0;
  Result<bool> row = stmt->step();
  if (!row || !*row) return 0;
  return stmt->get_int64(0).value_or(0);
}

// Switching a new file to WAL needs its exclusive lock. When two first connections
// meet there, SQLite answers one of them "database is locked" at once instead of
// waiting, since waiting could deadlock; the statement is tried again until the busy
// timeout would have run out.
Status set_up_pragmas(Connection& conn) {
  constexpr auto kPause = std::chrono::milliseconds(1);
  constexpr int kAttempts = 5000;
  for (int attempt = 1;; ++attempt) {
    Status done = conn.exec_batch(kPragmas);
    if (done || attempt == kAttempts ||
        (sqlite3_extended_errcode(conn.handle()) & 0xff) != SQLITE_BUSY) {
      return done;
    }
    std::this_thread::sleep_for(kPause);
  }
}

// The open and the four batches, with the schema checked before the first write.
// `lasting` says whether a failure is one the files carry (see failed_opens.h); `moved`
// that the name changed between the lease and the open, which is then taken anew.
Result<Connection> open_prepared(const std::filesystem::path& file, const std::string& file_text,
                                 bool create, std::unique_ptr<StoreLease> lease, bool& lasting,
                                 bool& moved) {
  QUOR_TRY(Connection conn, with_context("failed to open runtime database at " + file_text,
                                         open_database(file, create, moved)));
  if (!confirm_store_file(*lease, conn.handle())) {
    moved = true;
    return std::unexpected(replaced_during_request(file_text));
  }
  conn.hold(std::move(lease));
  auto checked = [&](Status done) {
    if (!done) lasting = is_lasting_failure(sqlite3_extended_errcode(conn.handle()));
    return done;
  };
  // A file that came with the repository is checked before anything is written to it.
  // The check and the schema's version are read in one read transaction, so that the
  // version names the schema that was checked.
  const bool in_transaction = conn.exec_batch("BEGIN").has_value();
  bool whole = false;
  Status schema = check_store_schema(conn, file_text, &whole);
  if (!schema) {
    lasting = is_schema_refusal(schema.error(), file_text) ||
              is_lasting_failure(sqlite3_extended_errcode(conn.handle()));
    if (in_transaction) (void)conn.exec_batch("ROLLBACK");
    return std::unexpected(std::move(schema).error());
  }
  // The version of a whole schema, 0 for none: SQLite counts every change from 1 on.
  int64_t checked_version = 0;
  if (in_transaction) {
    if (whole) checked_version = schema_version(conn);
    // Nothing was written: the end of a read.
    if (!conn.exec_batch("COMMIT")) checked_version = 0;
  }
  QUOR_CHECK(checked(set_up_pragmas(conn)));
  if (OpenHook hook = open_hook.load()) hook();
  // Each statement of the three batches changes nothing while every daemon table and index
  // is there as the daemon makes it, and nothing else is: what the check found, unless the
  // schema has changed since.
  if (checked_version != 0 && schema_version(conn) == checked_version) return conn;
  QUOR_CHECK(checked(conn.exec_batch(kTables)));
  QUOR_CHECK(checked(conn.exec_batch(kDropObsolete)));
  QUOR_CHECK(checked(conn.exec_batch(kIndexes)));
  return conn;
}

}  // namespace

std::filesystem::path runtime_db_path(const std::filesystem::path& root) {
  return std::filesystem::path(lossy_path_text(root)) / ".agent" / "state" / "runtime.sqlite3";
}

void set_open_hook(OpenHook hook) { open_hook = hook; }

Result<Connection> open_connection(const std::filesystem::path& root) {
  const std::filesystem::path file = runtime_db_path(root);
  QUOR_CHECK(with_context("failed to create " + lossy_path_text(file.parent_path()),
                          create_state_dir(file.parent_path())));
  const std::string file_text = lossy_path_text(file);
  // Waiting for the connections of a replaced file is bounded as a lock is.
  const auto deadline = std::chrono::steady_clock::now() + wait_budget();
  for (;;) {
    QUOR_TRY(const StoreIdentity identity, check_store_files(file));
    if (auto known = failed_opens().find(file.native(), identity)) {
      return std::unexpected(std::move(*known));
    }
    const StoreIdentity::File before = identity.files[0];
    QUOR_TRY(std::unique_ptr<StoreLease> lease,
             lease_store_file(file, file_text, {before.dev, before.ino}, deadline));
    bool lasting = false;
    bool moved = false;
    (void)take_store_log_refused();
    Result<Connection> conn =
        open_prepared(file, file_text, before.ino == 0, std::move(lease), lasting, moved);
    // A log at the name other than the one the file's open connections use: as a new file.
    if (!conn && take_store_log_refused()) {
      moved = true;
      lasting = false;
      conn = std::unexpected(replaced_during_request(file_text));
    }
    if (moved && std::chrono::steady_clock::now() < deadline) continue;
    if (conn) {
      failed_opens().forget(file.native());
      return conn;
    }
    // Taken now that the failed attempt has closed the files: what the next open sees. A
    // database swapped in while the attempt ran (a restore, a checkout) is not the file
    // that failed: it is tried anew.
    const StoreIdentity after = store_identity(file);
    if (lasting && after.files[0] == before)
      failed_opens().remember(file.native(), after, conn.error());
    return conn;
  }
}

}  // namespace quor::db
