// Reads rows of a runtime database straight through the SQLite C API, every value as
// text ("NULL" for SQL NULL), so tests can compare rows without the store's own code.
#pragma once

#include <sqlite3.h>

#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

namespace quor::testing {

using SqlRow = std::vector<std::string>;

inline std::vector<SqlRow> sql_rows(const std::filesystem::path& db_file, const std::string& sql) {
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(db_file.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
    std::string msg = db ? sqlite3_errmsg(db) : "out of memory";
    sqlite3_close_v2(db);
    throw std::runtime_error("open " + db_file.string() + ": " + msg);
  }
  sqlite3_busy_timeout(db, 5000);
  sqlite3_stmt* stmt = nullptr;
  if (sqlite3_prepare_v2(db, sql.c_str(), -1, &stmt, nullptr) != SQLITE_OK) {
    std::string msg = sqlite3_errmsg(db);
    sqlite3_close_v2(db);
    throw std::runtime_error("prepare " + sql + ": " + msg);
  }
  std::vector<SqlRow> rows;
  int rc;
  while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {
    SqlRow row;
    for (int i = 0; i < sqlite3_column_count(stmt); ++i) {
      const unsigned char* text = sqlite3_column_text(stmt, i);
      row.push_back(text ? reinterpret_cast<const char*>(text) : "NULL");
    }
    rows.push_back(std::move(row));
  }
  std::string msg = rc == SQLITE_DONE ? "" : sqlite3_errmsg(db);
  sqlite3_finalize(stmt);
  sqlite3_close_v2(db);
  if (!msg.empty()) throw std::runtime_error("step " + sql + ": " + msg);
  return rows;
}

// The single value of a one-row, one-column query.
inline std::string sql_value(const std::filesystem::path& db_file, const std::string& sql) {
  auto rows = sql_rows(db_file, sql);
  if (rows.size() != 1 || rows[0].size() != 1) {
    throw std::runtime_error("expected one value from " + sql + ", got " +
                             std::to_string(rows.size()) + " rows");
  }
  return rows[0][0];
}

}  // namespace quor::testing
