// Files and directories under a target's ".agent": whoever wrote the repository chose
// what they are (git stores symbolic links), so none of them may make the daemon
// block, read without bound, or write outside the repository.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "models/error.h"

namespace quor::db {

// The largest file read whole from a repository: the request body limit.
inline constexpr uint64_t kRepoFileLimit = 52'428'800;

// Creates `dir` (".../.agent/state") with its missing ancestors, mode 0777 less the
// umask. `dir` and its parent must not be symbolic links: ELOOP, and nothing is
// created below them. The error is the operating system's, without context.
Status create_state_dir(const std::filesystem::path& dir);

// The whole file. Links are followed; the open never waits (a FIFO, a terminal);
// only a regular file of at most kRepoFileLimit bytes is read: EISDIR for a
// directory, EINVAL for any other kind, EFBIG past the limit.
Result<std::string> read_repo_file(const std::filesystem::path& path);

// Writes `text` as the whole file in place, creating its directory as
// create_state_dir does. Never through a link (ELOOP), never waiting in the open,
// only into a regular file (EINVAL otherwise, the object left as it was). On a
// failure, `file_changed` (when given) says whether the file may differ from what
// it held: false only when the write stopped before truncating it.
Status write_repo_file(const std::filesystem::path& path, std::string_view text,
                       bool* file_changed = nullptr);

}  // namespace quor::db
