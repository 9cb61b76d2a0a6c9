// The per-target database file and the connection set-up with the whole schema.
#pragma once

#include <filesystem>

#include "models/error.h"
#include "store/sqlite.h"

namespace quor::db {

// <root>/.agent/state/runtime.sqlite3
std::filesystem::path runtime_db_path(const std::filesystem::path& root);

// Creates the state directory, opens the file (multi-thread mode, WAL, foreign keys on)
// and creates the schema. The caller owns the connection for one operation.
// Errors: "failed to create {dir}", "failed to open runtime database at {file}", or
// SQLite's own message when a schema batch fails.
Result<Connection> open_connection(const std::filesystem::path& root);

// For tests: a function every open runs between the schema check and the schema batches.
using OpenHook = void (*)();
void set_open_hook(OpenHook hook);

}  // namespace quor::db
