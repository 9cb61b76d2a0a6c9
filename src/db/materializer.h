// Writes a target's derived output files from its stored state, and the one
// whole-file writer that every output file goes through.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "models/error.h"
#include "models/json_value.h"
#include "store/sqlite.h"

namespace quor::db {

// Loads the state, the decision of its revision and the whole event log once,
// then writes each named output in order and marks it fresh; an unknown name
// gets an error row instead. Stops at the first failure; earlier files and
// rows stay. Runs on a connection of its own.
Status materialize_outputs_for_target(std::string_view target_root,
                                      std::span<const std::string> names);

// The pretty form with sorted keys and one final "\n" of every JSON document file.
std::string document_text(const json::Value& value);

// Writes document_text(value) as write_json_file(path, text) does.
Status write_json_file(const std::filesystem::path& path, const json::Value& value);

// Writes `text` as it is: parent directories created, then the file itself created
// or truncated (never through a link) and written whole, in place. Writers of one
// path are serialised by a process-wide lock; a reader outside it, or a crash, can
// find part of the text. Failures are the operating system's error, without the
// path; a path holding a NUL byte is refused before anything is touched.
Status write_json_file(const std::filesystem::path& path, std::string_view text);

// The one writer of every output file: writes `text` as write_json_file does and
// marks the output fresh at `source_revision` at `generated_at` (without one, the
// time after the write), all under the path's lock, so the row always describes the
// file that the last writer left. A fresh row is marked stale, and committed, before
// the file is touched; after a failed write it comes back as it was only when the
// file was not changed (the open or the type check failed), else it stays stale.
// Returns the write's error.
Status write_output_file(Connection& conn, int64_t target_id, const std::filesystem::path& root,
                         const std::string& name, const std::filesystem::path& file,
                         std::string_view text, int64_t source_revision,
                         std::optional<std::string_view> generated_at);

}  // namespace quor::db
