// How a client's root text names a target, and how paths are shown as text.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "models/error.h"

namespace quor::db {

// The path's bytes as UTF-8 with invalid sequences replaced by U+FFFD.
std::string lossy_path_text(const std::filesystem::path& p);

// Trimmed text; canonical when it names an existing object (links followed).
// Error "target_root is required" when blank.
Result<std::filesystem::path> normalize_target_root(std::string_view text);

}  // namespace quor::db
