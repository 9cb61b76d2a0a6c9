// Thin RAII layer over the SQLite C API. SQLite's messages pass through unchanged.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "models/error.h"
#include "store/leases.h"

namespace quor::db {

// A bound parameter: integer, text, double, or NULL (an absent optional).
class SqlValue {
 public:
  SqlValue(std::nullptr_t) {}
  SqlValue(int64_t v) : v_(v) {}
  SqlValue(int v) : v_(int64_t{v}) {}
  SqlValue(double v) : v_(v) {}
  SqlValue(std::string_view v) : v_(v) {}
  SqlValue(const std::string& v) : v_(std::string_view(v)) {}
  SqlValue(const char* v) : v_(std::string_view(v)) {}
  SqlValue(const std::optional<int64_t>& v) {
    if (v) v_ = *v;
  }
  SqlValue(const std::optional<double>& v) {
    if (v) v_ = *v;
  }
  SqlValue(const std::optional<std::string>& v) {
    if (v) v_ = std::string_view(*v);
  }
  const auto& get() const { return v_; }

 private:
  // Text is borrowed: the caller keeps it alive until the statement has run.
  std::variant<std::monostate, int64_t, double, std::string_view> v_;
};
using Params = std::initializer_list<SqlValue>;

// sqlite3_errmsg of the handle, unchanged; a commit that the connection's lease refused
// fails with the lease's message.
Error sqlite_error(sqlite3* db);

// Process-wide SQLite set-up; call once before any other SQLite call. Turns off the
// memory statistics: nothing reads them, and their global mutex serialises every
// allocation of every connection. Fails when SQLite was already initialised.
Status configure_sqlite();

struct StmtDeleter {
  void operator()(sqlite3_stmt* s) const { sqlite3_finalize(s); }
};
struct DbDeleter {
  void operator()(sqlite3* db) const { sqlite3_close_v2(db); }
};

class Statement {
 public:
  Statement(sqlite3* db, sqlite3_stmt* stmt) : db_(db), stmt_(stmt) {}

  // Binds ?1..?N in order; fails when the count differs from the statement's.
  Status bind_all(std::span<const SqlValue> params);
  Status bind_all(Params params) { return bind_all(std::span(params.begin(), params.size())); }
  // Steps once: true when a row is available, false when done.
  Result<bool> step();
  // Runs to completion; fails if the statement returns rows.
  Status run();
  void reset();

  bool is_null(int col) const;
  int64_t column_int64(int col) const;
  double column_double(int col) const;
  std::string column_text(int col) const;
  int column_type(int col) const;  // SQLITE_INTEGER, SQLITE_TEXT, ...
  // Typed reads that refuse NULL or a wrong storage class, for row decoding.
  Result<int64_t> get_int64(int col) const;
  Result<std::optional<int64_t>> get_optional_int64(int col) const;
  Result<std::string> get_text(int col) const;
  Result<std::optional<std::string>> get_optional_text(int col) const;
  Result<std::optional<double>> get_optional_double(int col) const;

  sqlite3_stmt* handle() const { return stmt_.get(); }

 private:
  sqlite3* db_;
  std::unique_ptr<sqlite3_stmt, StmtDeleter> stmt_;
};

// What a write path needs: one insert routine serves a connection and a transaction.
class EventWriter {
 public:
  virtual ~EventWriter() = default;
  // Prepares, binds ?1..?N, runs to completion; gives the number of rows changed.
  virtual Result<int64_t> execute(std::string_view sql, std::span<const SqlValue> params) = 0;
  Result<int64_t> execute(std::string_view sql, Params params) {
    return execute(sql, std::span(params.begin(), params.size()));
  }
  virtual int64_t last_insert_rowid() = 0;
};

// A statement lent by its connection's cache: reset, bindings cleared, when the loan ends,
// so that it holds no read transaction between uses. When the cached one is already lent
// out, the loan owns a statement of its own.
class StatementLoan {
 public:
  StatementLoan(Statement& cached, bool& lent) : stmt_(&cached), lent_(&lent) { lent = true; }
  explicit StatementLoan(Statement own) : own_(std::move(own)) { stmt_ = &*own_; }
  StatementLoan(StatementLoan&& other) noexcept
      : stmt_(std::exchange(other.stmt_, nullptr)),
        lent_(std::exchange(other.lent_, nullptr)),
        own_(std::move(other.own_)) {
    if (own_) stmt_ = &*own_;
  }
  StatementLoan& operator=(StatementLoan&&) = delete;
  ~StatementLoan() {
    if (lent_ == nullptr) return;
    stmt_->reset();
    *lent_ = false;
  }

  Statement& operator*() const { return *stmt_; }
  Statement* operator->() const { return stmt_; }

 private:
  Statement* stmt_ = nullptr;
  bool* lent_ = nullptr;
  std::optional<Statement> own_;
};

// One open database, closed when destroyed. It is opened without SQLite's own mutex
// (SQLITE_OPEN_NOMUTEX): a Connection and its statements must stay on one thread.
class Connection : public EventWriter {
 public:
  explicit Connection(sqlite3* db) : db_(db) {}
  Connection(Connection&&) noexcept = default;
  Connection& operator=(Connection&& other) noexcept;
  // Closes the database, then releases its lease.
  ~Connection() override;

  // Ties the connection to the store file its lease names: from now on a commit of a
  // write is refused (and rolled back) once that file has left its name.
  void hold(std::unique_ptr<StoreLease> lease);

  using EventWriter::execute;
  Result<int64_t> execute(std::string_view sql, std::span<const SqlValue> params) override;
  int64_t last_insert_rowid() override;

  Result<Statement> prepare(std::string_view sql);
  // The statement of `sql`, prepared on the connection's first use of it: for the
  // statements an operation runs more than once. `sql` must outlive the connection (a
  // constant); the loan must end before the connection does.
  Result<StatementLoan> prepare_cached(const char* sql);
  // Runs a multi-statement batch; rows are ignored.
  Status exec_batch(const char* sql);
  sqlite3* handle() const { return db_.get(); }

 private:
  struct Cached {
    const char* sql;
    Statement stmt;
    bool lent = false;
  };

  // Closes the statements, then the database; its lease goes last.
  void close();

  std::unique_ptr<StoreLease> lease_;
  std::unique_ptr<sqlite3, DbDeleter> db_;
  std::vector<std::unique_ptr<Cached>> cached_;
};

// "BEGIN IMMEDIATE" ... commit; rolls back when destroyed uncommitted.
class Transaction : public EventWriter {
 public:
  static Result<Transaction> begin_immediate(Connection& conn);
  Transaction(Transaction&& other) noexcept;
  Transaction& operator=(Transaction&&) = delete;
  ~Transaction() override;

  using EventWriter::execute;
  Result<int64_t> execute(std::string_view sql, std::span<const SqlValue> params) override;
  // Runs "SELECT last_insert_rowid()" on the connection; 0 when that fails.
  int64_t last_insert_rowid() override;
  Status commit();
  Connection& connection() { return *conn_; }

 private:
  explicit Transaction(Connection& conn) : conn_(&conn) {}
  Connection* conn_;
  bool done_ = false;
};

}  // namespace quor::db
