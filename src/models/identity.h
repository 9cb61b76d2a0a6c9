// The daemon's identity and the metadata file record.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>

#include "models/json_record.h"

namespace quor {

// Identity of a running daemon; every member is a required string, started_at included.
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

// Contents of the metadata file: pid, port, base URL and start time are required, and the
// remaining eight mirror RuntimeIdentity's members but are optional.
struct RuntimeDaemonMetadata {
  uint32_t pid = 0;
  // Sixteen bits, so its type limits the port to 0 through 65535.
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

template <>
struct quor::json::Record<quor::RuntimeIdentity> {
  using R = quor::RuntimeIdentity;
  static constexpr std::string_view kName = "RuntimeIdentity";
  // Nine keys, one per member, in declaration order.
  static constexpr std::array kFields{
      json::field<&R::launch_mode>("launchMode"),
      json::field<&R::caller_surface>("callerSurface"),
      json::field<&R::packaging_source_category>("packagingSourceCategory"),
      json::field<&R::binary_path>("binaryPath"),
      json::field<&R::binary_sha256>("binarySha256"),
      json::field<&R::runtime_version>("runtimeVersion"),
      json::field<&R::target_triple>("targetTriple"),
      json::field<&R::started_at>("startedAt"),
      json::field<&R::metadata_path>("metadataPath")};
};

template <>
struct quor::json::Record<quor::RuntimeDaemonMetadata> {
  using R = quor::RuntimeDaemonMetadata;
  static constexpr std::string_view kName = "RuntimeDaemonMetadata";
  // Twelve keys; the eight optional ones share their JSON names with RuntimeIdentity's keys.
  static constexpr std::array kFields{
      json::field<&R::pid>("pid"),
      json::field<&R::port>("port"),
      json::field<&R::base_url>("baseUrl"),
      json::field<&R::started_at>("startedAt"),
      json::field<&R::launch_mode>("launchMode"),
      json::field<&R::caller_surface>("callerSurface"),
      json::field<&R::packaging_source_category>("packagingSourceCategory"),
      json::field<&R::binary_path>("binaryPath"),
      json::field<&R::binary_sha256>("binarySha256"),
      json::field<&R::runtime_version>("runtimeVersion"),
      json::field<&R::target_triple>("targetTriple"),
      json::field<&R::metadata_path>("metadataPath")};
};
