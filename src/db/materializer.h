// Writes a target's derived output files from its stored state, and the one
// whole-file writer that every output file goes through.
#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>

#include "db/sqlite.h"
#include "models/error.h"
#include "models/json_value.h"

namespace quor::db {

// Loads the state, the decision of its revision and the whole event log once,
// then writes each named output in order and marks it fresh; an unknown name
// gets an error row instead. Stops at the first failure; earlier files and
// rows stay. Runs on a connection of its own.
Status materialize_outputs_for_target(std::string_view target_root,
                                      std::span<const std::string> names);

// Pretty form with sorted keys and one final "\n", written as the text is below.
Status write_json_file(const std::filesystem::path& path, const json::Value& value);

// Writes `text` as it is: parent directories created, then the file itself created
// or truncated (never through a link) and written whole, in place. Writers of one
// path are serialised by a process-wide lock; a reader outside it, or a crash, can
// find part of the text. Failures are the operating system's error, without the
// path; a path holding a NUL byte is refused before anything is touched.
Status write_json_file(const std::filesystem::path& path, std::string_view text);

// Writes one output file (as write_json_file does) and marks it fresh at
// `source_revision`, both under the path's lock, so the row always describes the
// file that the last writer left. A fresh row is marked stale while the file is
// rewritten; a failed write puts it back as it was and returns the write's error.
Status write_output_file(Connection& conn, int64_t target_id, const std::filesystem::path& root,
                         const std::string& name, const std::filesystem::path& file,
                         std::string_view text, int64_t source_revision, std::string_view now);

}  // namespace quor::db
