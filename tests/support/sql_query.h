// Rows of a runtime database read straight through the SQLite C API, as SqlFile reads
// them (NULL as nullopt), so tests can compare rows without the store's own code.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "support/sql_file.h"

namespace quor::testing {

using SqlRow = SqlFile::Row;

inline std::vector<SqlRow> sql_rows(const std::filesystem::path& db_file, const std::string& sql) {
  return SqlFile(db_file).rows(sql);
}

// The single value of a one-row, one-column query.
inline std::optional<std::string> sql_value(const std::filesystem::path& db_file,
                                            const std::string& sql) {
  return SqlFile(db_file).value(sql);
}

}  // namespace quor::testing
