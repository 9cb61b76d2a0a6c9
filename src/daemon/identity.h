// The daemon's identity (built once at start-up) and the metadata file.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "models/error.h"
#include "models/identity.h"

namespace quor::daemon {

inline constexpr std::string_view kRuntimeVersion = "0.1.0";

// Never fails: every fact has a fallback (see make_runtime_identity).
Result<RuntimeIdentity> build_runtime_identity(const std::filesystem::path& metadata_file,
                                               std::optional<std::string> launch_mode,
                                               std::optional<std::string> caller_surface,
                                               std::optional<std::string> packaging_source_category,
                                               std::optional<std::string> binary_path,
                                               std::optional<std::string> target_triple);

// The same with the facts of the process given: `executable` is what the system
// reports (nullopt: it cannot tell), `unix_seconds` the clock.
RuntimeIdentity make_runtime_identity(
    const std::filesystem::path& metadata_file, std::optional<std::string> launch_mode,
    std::optional<std::string> caller_surface, std::optional<std::string> packaging_source_category,
    std::optional<std::string> binary_path, std::optional<std::string> target_triple,
    const std::optional<std::filesystem::path>& executable, int64_t unix_seconds);

RuntimeDaemonMetadata make_metadata(const RuntimeIdentity& identity, uint32_t pid, uint16_t port);

// Creates the parent directories, then writes the pretty text and a newline in
// place. Errors: "failed to create {dir}" / "failed to write {path}", OS cause.
Status write_metadata(const std::filesystem::path& path, const RuntimeDaemonMetadata& metadata);

}  // namespace quor::daemon
