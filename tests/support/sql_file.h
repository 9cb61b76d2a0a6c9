// Reads and plants rows straight in a target's database file, without the store
// code, so tests see what is really stored. Failures throw std::runtime_error.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace quor::testing {

inline std::filesystem::path runtime_db_of(const std::filesystem::path& root) {
  return root / ".agent" / "state" / "runtime.sqlite3";
}

// A read-write connection of the test's own (reads see only committed rows).
class SqlFile {
 public:
  // Every column as text (integers in decimal), NULL as nullopt.
  using Row = std::vector<std::optional<std::string>>;

  explicit SqlFile(const std::filesystem::path& db) {
    sqlite3* raw = nullptr;
    int rc = sqlite3_open_v2(db.c_str(), &raw, SQLITE_OPEN_READWRITE, nullptr);
    db_ = raw;
    if (rc != SQLITE_OK) throw std::runtime_error("open " + db.string() + ": " + message());
    sqlite3_busy_timeout(db_, 5000);
    // What a test plants needs no flush to disk: on a busy machine each one costs seconds.
    sqlite3_exec(db_, "PRAGMA synchronous=OFF", nullptr, nullptr, nullptr);
  }
  ~SqlFile() { sqlite3_close_v2(db_); }
  SqlFile(const SqlFile&) = delete;
  SqlFile& operator=(const SqlFile&) = delete;

  std::vector<Row> rows(const std::string& sql) {
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &stmt, nullptr) != SQLITE_OK)
      throw std::runtime_error(sql + ": " + message());
    std::vector<Row> out;
    int rc;
    while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {
      Row row;
      for (int i = 0; i < sqlite3_column_count(stmt); ++i) {
        const auto* text = sqlite3_column_text(stmt, i);
        if (text == nullptr) {
          row.emplace_back(std::nullopt);
        } else {
          row.emplace_back(std::string(reinterpret_cast<const char*>(text),
                                       static_cast<size_t>(sqlite3_column_bytes(stmt, i))));
        }
      }
      out.push_back(std::move(row));
    }
    sqlite3_finalize(stmt);
    if (rc != SQLITE_DONE) throw std::runtime_error(sql + ": " + message());
    return out;
  }

  // The single value of a one-row, one-column query.
  std::optional<std::string> value(const std::string& sql) {
    auto r = rows(sql);
    if (r.size() != 1 || r[0].size() != 1) throw std::runtime_error(sql + ": not one value");
    return r[0][0];
  }

  void exec(const std::string& sql) {
    char* err = nullptr;
    if (sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &err) != SQLITE_OK) {
      std::string text = err ? err : message();
      sqlite3_free(err);
      throw std::runtime_error(sql + ": " + text);
    }
  }

 private:
  std::string message() const { return db_ ? sqlite3_errmsg(db_) : "out of memory"; }
  sqlite3* db_ = nullptr;
};

// A leftover of the table the daemon drops at every open, one blob of `bytes` whose
// overflow chain points past the end of the file near its end: the drop walks the
// chain, then fails with "database disk image is malformed".
inline void plant_broken_overflow(const std::filesystem::path& db, int bytes) {
  int page_size = 0;
  {
    SqlFile f(db);
    f.exec(
        "CREATE TABLE repo_graph_state (id INTEGER PRIMARY KEY, body BLOB); "
        "INSERT INTO repo_graph_state VALUES (1, zeroblob(" +
        std::to_string(bytes) + "))");
    page_size = std::stoi(*f.value("PRAGMA page_size"));
  }  // the last connection checkpoints: every page is in the file, the chain at its end
  std::fstream file(db, std::ios::in | std::ios::out | std::ios::binary);
  file.seekg(0, std::ios::end);
  const auto pages = static_cast<uint32_t>(file.tellg() / page_size);
  const uint32_t past_end = pages + 100;
  const char next[4] = {static_cast<char>(past_end >> 24), static_cast<char>(past_end >> 16),
                        static_cast<char>(past_end >> 8), static_cast<char>(past_end)};
  file.seekp(static_cast<std::streamoff>(pages - 2) * page_size);
  file.write(next, sizeof next);
}

}  // namespace quor::testing
