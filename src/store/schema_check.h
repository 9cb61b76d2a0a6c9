// A store's schema checked before the daemon writes to it. A database that came with a
// repository may define the daemon's tables with expressions that run on every write
// (CHECK, DEFAULT, generated columns, index expressions, foreign-key actions) or with
// clauses that silently drop or replace the daemon's rows (ON CONFLICT, missing keys), or
// with indexes of its own that every write of the daemon's would pay for.
#pragma once

#include <optional>
#include <span>
#include <string>

#include "models/error.h"
#include "store/sqlite.h"

namespace quor::db {

// Loads the schema within bounds (each entry, and each row of sqlite_stat1, at most
// kSchemaEntryLimit bytes; the whole load at most kSchemaLoadSteps VM steps, about
// seven an entry) and checks it against the daemon's own.
// Fails with "runtime database at {db_text} holds ..." naming what was found; any other
// failure of the load is SQLite's own error, unchanged. Runs no statement that writes.
// `whole`, when given, says whether the schema holds every one of the daemon's tables and
// indexes as the daemon makes them, and nothing else.
Status check_store_schema(Connection& conn, const std::string& db_text, bool* whole = nullptr);

// Whether `error` is one of check_store_schema's refusals, which stay while the
// schema stays.
bool is_schema_refusal(const Error& error, const std::string& db_text);

// The first thing in a schema that computes during the daemon's statements or bends
// its writes, as the text after "holds ", or nullopt. `entries` are the sql texts of
// sqlite_schema, in any order; the daemon's own pass at the cost of a lookup.
std::optional<std::string> schema_hazard(std::span<const std::string> entries);

inline constexpr int kSchemaEntryLimit = 2048;
inline constexpr int kSchemaLoadSteps = 2048;

}  // namespace quor::db
