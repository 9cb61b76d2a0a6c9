// The daemon's identity and the metadata file record.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace quor {

struct RuntimeIdentity {
  std::string launch_mode;
  std::string caller_surface;
  std::string packaging_source_category;
  std::string binary_path;
  std::string binary_sha256;
  std::string runtime_version;
  std::string target_triple;
  std::string started_at;
  std::string metadata_path;
};

struct RuntimeDaemonMetadata {
  uint32_t pid = 0;
  uint16_t port = 0;
  std::string base_url;
  std::string started_at;
  std::optional<std::string> launch_mode;
  std::optional<std::string> caller_surface;
  std::optional<std::string> packaging_source_category;
  std::optional<std::string> binary_path;
  std::optional<std::string> binary_sha256;
  std::optional<std::string> runtime_version;
  std::optional<std::string> target_triple;
  std::optional<std::string> metadata_path;
};

}  // namespace quor
