/*
 * Wraps the SQLite C API. Statement owns a prepared handle: it binds parameters, steps, and reads
 * typed columns. Connection owns the database handle, a cache of statements lent out through
 * StatementLoan, and an optional StoreLease. The lease's commit hook refuses a commit once the
 * store file has moved; the refusal is parked in a thread-local and swapped in for SQLite's
 * generic error by sqlite_error and exec_batch. Transaction brackets BEGIN IMMEDIATE and COMMIT on
 * a borrowed Connection and rolls back if dropped uncommitted.
 */
#include "store/sqlite.h"

#include <algorithm>
#include <optional>
#include <string>
#include <utility>

namespace quor::db {
namespace {

// Set by the commit hook on the thread whose statement it refuses, taken by the error.
thread_local std::optional<Error> refused_commit;

// This is SQLite's commit hook, given the lease pointer in hold. Returning 0 lets the commit
// proceed. Returning nonzero turns the commit into a rollback, and the statement fails with
// SQLITE_CONSTRAINT_COMMITHOOK. The hook cannot return message text, so it leaves the text in the
// thread-local. That works because a connection stays on one thread.
int refuse_commit_of_moved_file(void* lease) {
  const auto* held = static_cast<const StoreLease*>(lease);
  if (held->file_in_place()) return 0;
  refused_commit = replaced_during_request(held->file_text());
  return 1;
}

// The parked error is taken only when the handle's last failure really was the hook's refusal, so
// an unrelated error never picks up a stale message. std::exchange clears the slot so each refusal
// is reported once.
std::optional<Error> take_refused_commit(sqlite3* db) {
  if (sqlite3_extended_errcode(db) != SQLITE_CONSTRAINT_COMMITHOOK) return std::nullopt;
  return std::exchange(refused_commit, std::nullopt);
}

const char* storage_class_name(int type) {
  switch (type) {
    case SQLITE_INTEGER:
      return "INTEGER";
    case SQLITE_FLOAT:
      return "REAL";
    case SQLITE_TEXT:
      return "TEXT";
    case SQLITE_BLOB:
      return "BLOB";
    default:
      return "NULL";
  }
}

// For example, column 2 with expected "TEXT" and found SQLITE_NULL gives "invalid column type at
// index 2: expected TEXT, found NULL".
Error column_type_error(int col, const char* expected, int found) {
  return Error("invalid column type at index " + std::to_string(col) + ": expected " + expected +
               ", found " + storage_class_name(found));
}

}  // namespace

// With no handle there is no message to read, so this reports SQLite's text for out-of-memory.
Error sqlite_error(sqlite3* db) {
  if (db == nullptr) return Error(sqlite3_errstr(SQLITE_NOMEM));
  if (std::optional<Error> refused = take_refused_commit(db)) return std::move(*refused);
  return Error(sqlite3_errmsg(db));
}

Status configure_sqlite() {
  // Memory-status configuration must come before sqlite3_initialize; SQLite refuses sqlite3_config
  // once it is initialised.
  if (int rc = sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0); rc != SQLITE_OK) {
    return fail(sqlite3_errstr(rc));
  }
  if (int rc = sqlite3_initialize(); rc != SQLITE_OK) return fail(sqlite3_errstr(rc));
  return {};
}

// Parameters are numbered from 1, so params[i] binds to ?(i+1): three values fill ?1, ?2 and ?3.
// An empty value (monostate) binds NULL.
Status Statement::bind_all(std::span<const SqlValue> params) {
  sqlite3_stmt* s = stmt_.get();
  const int expected = sqlite3_bind_parameter_count(s);
  if (static_cast<size_t>(expected) != params.size()) {
    return fail("wrong number of parameters: statement takes " + std::to_string(expected) +
                ", got " + std::to_string(params.size()));
  }
  for (size_t i = 0; i < params.size(); ++i) {
    const int idx = static_cast<int>(i) + 1;
    const auto& v = params[i].get();
    int rc = SQLITE_OK;
    if (const auto* n = std::get_if<int64_t>(&v)) {
      rc = sqlite3_bind_int64(s, idx, *n);
    } else if (const auto* d = std::get_if<double>(&v)) {
      rc = sqlite3_bind_double(s, idx, *d);
    } else if (const auto* t = std::get_if<std::string_view>(&v)) {
      // SQLITE_TRANSIENT: the statement may outlive the caller's text.
      rc = sqlite3_bind_text64(s, idx, t->data(), t->size(), SQLITE_TRANSIENT, SQLITE_UTF8);
    } else {
      rc = sqlite3_bind_null(s, idx);
    }
    if (rc != SQLITE_OK) return std::unexpected(sqlite_error(db_));
  }
  return {};
}

// Every other result code, such as BUSY or a refused commit, becomes an error.
Result<bool> Statement::step() {
  const int rc = sqlite3_step(stmt_.get());
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  return std::unexpected(sqlite_error(db_));
}

Status Statement::run() {
  QUOR_TRY(bool row, step());
  // Only one step is taken, so a statement that yields rows is left mid-result and reported, not
  // drained.
  if (row) return fail("statement returned rows where none were expected");
  return {};
}

void Statement::reset() {
  sqlite3_reset(stmt_.get());
  sqlite3_clear_bindings(stmt_.get());
}

bool Statement::is_null(int col) const { return column_type(col) == SQLITE_NULL; }

int64_t Statement::column_int64(int col) const { return sqlite3_column_int64(stmt_.get(), col); }

double Statement::column_double(int col) const { return sqlite3_column_double(stmt_.get(), col); }

// The text is read before its byte count, so the length matches the converted text. A NULL column
// gives "", so callers that must tell NULL from empty use get_optional_text.
std::string Statement::column_text(int col) const {
  const auto* p = sqlite3_column_text(stmt_.get(), col);
  const int n = sqlite3_column_bytes(stmt_.get(), col);
  if (p == nullptr) return {};
  return std::string(reinterpret_cast<const char*>(p), static_cast<size_t>(n));
}

int Statement::column_type(int col) const { return sqlite3_column_type(stmt_.get(), col); }

Result<int64_t> Statement::get_int64(int col) const {
  const int type = column_type(col);
  if (type != SQLITE_INTEGER) return std::unexpected(column_type_error(col, "INTEGER", type));
  return column_int64(col);
}

Result<std::optional<int64_t>> Statement::get_optional_int64(int col) const {
  if (is_null(col)) return std::optional<int64_t>();
  QUOR_TRY(int64_t v, get_int64(col));
  return std::optional<int64_t>(v);
}

Result<std::string> Statement::get_text(int col) const {
  const int type = column_type(col);
  if (type != SQLITE_TEXT) return std::unexpected(column_type_error(col, "TEXT", type));
  return column_text(col);
}

Result<std::optional<std::string>> Statement::get_optional_text(int col) const {
  if (is_null(col)) return std::optional<std::string>();
  QUOR_TRY(std::string v, get_text(col));
  return std::optional<std::string>(std::move(v));
}

// INTEGER is accepted and converted, so a whole value stored as 2 reads as 2.0.
Result<std::optional<double>> Statement::get_optional_double(int col) const {
  const int type = column_type(col);
  if (type == SQLITE_NULL) return std::optional<double>();
  if (type != SQLITE_FLOAT && type != SQLITE_INTEGER)
    return std::unexpected(column_type_error(col, "REAL", type));
  return std::optional<double>(column_double(col));
}

// Cached statements are finalised before their database. With a lease, the raw handle is handed to
// the lease to close; otherwise db_.reset closes it. The lease is released last.
void Connection::close() {
  cached_.clear();
  if (lease_ && db_) lease_->close_connection(db_.release());
  db_.reset();
  lease_.reset();
}

// The current database and lease are closed first, so they are not dropped without close().
Connection& Connection::operator=(Connection&& other) noexcept {
  close();
  lease_ = std::move(other.lease_);
  db_ = std::move(other.db_);
  cached_ = std::move(other.cached_);
  return *this;
}

Connection::~Connection() { close(); }

// The cache compares pointers, not text, so the same SQL at two addresses gets two entries. A free
// cached statement is lent. If it is already lent, a fresh statement owned by the loan is used and
// then discarded. Otherwise one is prepared, stored and lent. Entries are heap-allocated, so the
// references a loan holds survive vector growth.
Result<StatementLoan> Connection::prepare_cached(const char* sql) {
  const auto it =
      std::find_if(cached_.begin(), cached_.end(), [sql](const auto& c) { return c->sql == sql; });
  if (it != cached_.end() && !(*it)->lent) return StatementLoan((*it)->stmt, (*it)->lent);
  QUOR_TRY(Statement stmt, prepare(sql));
  if (it != cached_.end()) return StatementLoan(std::move(stmt));
  Cached& added = *cached_.emplace_back(std::make_unique<Cached>(Cached{sql, std::move(stmt)}));
  return StatementLoan(added.stmt, added.lent);
}

void Connection::hold(std::unique_ptr<StoreLease> lease) {
  lease_ = std::move(lease);
  sqlite3_commit_hook(db_.get(), refuse_commit_of_moved_file, lease_.get());
}

Result<int64_t> Connection::execute(std::string_view sql, std::span<const SqlValue> params) {
  QUOR_TRY(Statement stmt, prepare(sql));
  QUOR_CHECK(stmt.bind_all(params));
  QUOR_CHECK(stmt.run());
  return static_cast<int64_t>(sqlite3_changes64(db_.get()));
}

int64_t Connection::last_insert_rowid() { return sqlite3_last_insert_rowid(db_.get()); }

// A null tail means text after the first statement is ignored. Empty or comment-only SQL returns
// SQLITE_OK with no handle, hence the second check.
Result<Statement> Connection::prepare(std::string_view sql) {
  sqlite3_stmt* raw = nullptr;
  const int rc =
      sqlite3_prepare_v2(db_.get(), sql.data(), static_cast<int>(sql.size()), &raw, nullptr);
  Statement stmt(db_.get(), raw);  // owns the handle whatever rc says
  if (rc != SQLITE_OK) return std::unexpected(sqlite_error(db_.get()));
  if (raw == nullptr) return fail("no SQL statement to prepare");
  return stmt;
}

// The refusal is taken, and SQLite's text copied, before the message is freed. A refusal wins over
// SQLite's generic text.
Status Connection::exec_batch(const char* sql) {
  char* msg = nullptr;
  const int rc = sqlite3_exec(db_.get(), sql, nullptr, nullptr, &msg);
  if (rc == SQLITE_OK) return {};
  std::optional<Error> refused = take_refused_commit(db_.get());
  std::string text = msg != nullptr ? msg : sqlite3_errmsg(db_.get());
  sqlite3_free(msg);
  if (refused) return std::unexpected(std::move(*refused));
  return fail(std::move(text));
}

Result<Transaction> Transaction::begin_immediate(Connection& conn) {
  // IMMEDIATE takes the write lock at once, so a busy database fails here rather than at the first
  // write.
  QUOR_CHECK(conn.exec_batch("BEGIN IMMEDIATE"));
  return Transaction(conn);
}

Transaction::Transaction(Transaction&& other) noexcept : conn_(other.conn_), done_(other.done_) {
  other.done_ = true;
}

Transaction::~Transaction() {
  // Rollback errors are dropped because a destructor cannot report them.
  if (!done_) (void)conn_->exec_batch("ROLLBACK");
}

Result<int64_t> Transaction::execute(std::string_view sql, std::span<const SqlValue> params) {
  return conn_->execute(sql, params);
}

int64_t Transaction::last_insert_rowid() {
  auto stmt = conn_->prepare("SELECT last_insert_rowid()");
  if (!stmt) return 0;
  auto row = stmt->step();
  if (!row || !*row) return 0;
  auto id = stmt->get_int64(0);
  return id ? *id : 0;
}

Status Transaction::commit() {
  // done_ is set only after COMMIT succeeds, so a failed commit still reaches the destructor's
  // ROLLBACK.
  QUOR_CHECK(conn_->exec_batch("COMMIT"));
  done_ = true;
  return {};
}

}  // namespace quor::db
