/*
 * Tests the SQLite wrapper's Connection, prepared statements and Transaction against a real store.
 * SetUp opens a fresh connection in a temporary directory and creates table t before each test,
 * and count_rows reads through that same connection. The tests check what execute returns (changed
 * rows, last rowid) and which calls it refuses. They also check typed column reads with NULLs, and
 * that a transaction rolls back when dropped, commits when asked, and locks out a second
 * connection.
 */
#include "store/sqlite.h"

#include <gtest/gtest.h>

#include <string>

#include "store/schema.h"
#include "support/temp_dir.h"

namespace quor::db {
namespace {

using quor::testing::TempDir;

class SqliteTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // open_connection takes the directory, not a database file; the second connection in the
    // locking test opens the same store this way.
    auto conn = open_connection(dir_.path());
    ASSERT_TRUE(conn) << conn.error().message();
    // conn_ is an optional so it can be filled only after the open succeeds; a failed ASSERT here
    // ends the test before any body runs.
    conn_.emplace(std::move(*conn));
    ASSERT_TRUE(conn_->exec_batch("CREATE TABLE t (id INTEGER PRIMARY KEY, a TEXT, b INTEGER);"));
  }

  int64_t count_rows() {
    auto stmt = conn_->prepare("SELECT count(*) FROM t");
    // EXPECT rather than ASSERT because ASSERT_* cannot be used in a function that returns a
    // value.
    EXPECT_TRUE(stmt && stmt->step().value_or(false));
    return stmt->column_int64(0);
  }

  TempDir dir_;
  std::optional<Connection> conn_;
};

TEST_F(SqliteTest, ExecuteGivesChangedRowsAndLastId) {
  auto changed = conn_->execute("INSERT INTO t (a, b) VALUES (?1, ?2)", {"x", int64_t{5}});
  ASSERT_TRUE(changed) << changed.error().message();
  EXPECT_EQ(*changed, 1);
  // The table starts empty and id is INTEGER PRIMARY KEY (the rowid), so the first insert gets 1.
  EXPECT_EQ(conn_->last_insert_rowid(), 1);
  ASSERT_TRUE(conn_->execute("INSERT INTO t (a, b) VALUES ('y', 6)", {}));
  // Both rows match the UPDATE, so the change count is 2.
  EXPECT_EQ(*conn_->execute("UPDATE t SET b = b + 1", {}), 2);
}

TEST_F(SqliteTest, ExecuteErrors) {
  struct Case {
    const char* name;
    const char* sql;
    std::vector<SqlValue> params;
    const char* message;  // nullptr: any message
  };
  // Every case must fail, and the row count of 0 afterwards shows no failed call left a row. The
  // SELECT case shows execute refuses statements that yield rows.
  const std::vector<Case> cases{
      {"too few parameters", "INSERT INTO t (a, b) VALUES (?1, ?2)", {"x"}, nullptr},
      {"too many parameters", "INSERT INTO t (a) VALUES (?1)", {"x", int64_t{1}}, nullptr},
      {"unknown table passes SQLite's text",
       "INSERT INTO nope VALUES (1)",
       {},
       "no such table: nope"},
      {"statement with rows", "SELECT 1", {}, nullptr},
  };
  for (const auto& c : cases) {
    auto r = conn_->execute(c.sql, std::span<const SqlValue>(c.params));
    ASSERT_FALSE(r) << c.name;
    if (c.message) {
      EXPECT_EQ(r.error().message(), c.message) << c.name;
    }
  }
  EXPECT_EQ(count_rows(), 0);
}

TEST_F(SqliteTest, NullsAndTypedReads) {
  const std::optional<std::string> none;
  const std::optional<int64_t> no_int;
  // Empty optionals bind as SQL NULL.
  ASSERT_TRUE(conn_->execute("INSERT INTO t (a, b) VALUES (?1, ?2)", {none, no_int}));
  ASSERT_TRUE(conn_->execute("INSERT INTO t (a, b) VALUES (?1, ?2)",
                             {std::string("a\0b", 3), int64_t{-3}}));
  auto stmt = conn_->prepare("SELECT a, b FROM t ORDER BY id");
  ASSERT_TRUE(stmt);
  // value_or(false) makes a step error count as "no row".
  ASSERT_TRUE(stmt->step().value_or(false));
  EXPECT_EQ(stmt->get_optional_text(0).value(), std::nullopt);
  EXPECT_EQ(stmt->get_optional_int64(1).value(), std::nullopt);
  // The required getters fail on NULL, whereas the optional getters above return nullopt.
  EXPECT_FALSE(stmt->get_text(0)) << "NULL is not a required text";
  EXPECT_FALSE(stmt->get_int64(1)) << "NULL is not a required integer";
  ASSERT_TRUE(stmt->step().value_or(false));
  EXPECT_EQ(stmt->get_text(0).value(), std::string("a\0b", 3)) << "text keeps embedded NUL";
  EXPECT_EQ(stmt->get_int64(1).value(), -3);
  EXPECT_FALSE(stmt->get_text(1)) << "an integer is not text";
  EXPECT_FALSE(stmt->get_int64(0)) << "text is not an integer";
  // An integer column reads as a double: -3 becomes -3.0.
  EXPECT_EQ(stmt->get_optional_double(1).value(), -3.0);
  // value_or(true) makes a step error fail this check as well as an unexpected extra row.
  EXPECT_FALSE(stmt->step().value_or(true));
}

TEST_F(SqliteTest, TransactionRollsBackUnlessCommitted) {
  {
    auto tx = Transaction::begin_immediate(*conn_);
    ASSERT_TRUE(tx);
    ASSERT_TRUE(tx->execute("INSERT INTO t (a) VALUES ('dropped')", {}));
  }
  EXPECT_EQ(count_rows(), 0);
  {
    auto tx = Transaction::begin_immediate(*conn_);
    ASSERT_TRUE(tx);
    ASSERT_TRUE(tx->execute("INSERT INTO t (a) VALUES ('kept')", {}));
    Transaction moved(std::move(*tx));  // the moved-from one must not roll back
    ASSERT_TRUE(moved.commit());
  }
  EXPECT_EQ(count_rows(), 1);
}

TEST_F(SqliteTest, TransactionLastInsertRowid) {
  // Explicit id 41 makes the next automatic rowid 42, and the transaction reports it through its
  // own last_insert_rowid.
  ASSERT_TRUE(conn_->execute("INSERT INTO t (id, a) VALUES (41, 'x')", {}));
  auto tx = Transaction::begin_immediate(*conn_);
  ASSERT_TRUE(tx);
  ASSERT_TRUE(tx->execute("INSERT INTO t (a) VALUES ('y')", {}));
  EXPECT_EQ(tx->last_insert_rowid(), 42);
  ASSERT_TRUE(tx->commit());
}

TEST_F(SqliteTest, SecondImmediateTransactionOnOtherConnectionIsRefusedWhileFirstIsOpen) {
  auto tx = Transaction::begin_immediate(*conn_);
  ASSERT_TRUE(tx);
  auto other = open_connection(dir_.path());
  ASSERT_TRUE(other);
  // No waiting in a unit test: drop the busy timeout of the second connection.
  sqlite3_busy_timeout(other->handle(), 0);
  auto second = Transaction::begin_immediate(*other);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().message(), "database is locked");
}

}  // namespace
}  // namespace quor::db
