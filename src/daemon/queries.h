// Records of the daemon module: the root-only query and the health answer.
#pragma once

#include <array>
#include <cstdint>
#include <string>

#include "models/json_record.h"

namespace quor::daemon {

// Its single field appears in JSON as targetRoot, and the route helpers copy it into the store
// call.
struct SnapshotQuery {
  std::string target_root;
};

struct HealthResponse {
  bool ok = true;
  uint32_t pid = 0;
};

}  // namespace quor::daemon

// Names each member's JSON key, so SnapshotQuery reads from and writes to an object with the key
// "targetRoot".
template <>
struct quor::json::Record<quor::daemon::SnapshotQuery> {
  static constexpr std::string_view kName = "SnapshotQuery";
  static constexpr std::array kFields{
      json::field<&quor::daemon::SnapshotQuery::target_root>("targetRoot")};
};

template <>
struct quor::json::Record<quor::daemon::HealthResponse> {
  // Serialized with keys "ok" and "pid", in this order for direct writing.
  static constexpr std::string_view kName = "HealthResponse";
  static constexpr std::array kFields{json::field<&quor::daemon::HealthResponse::ok>("ok"),
                                      json::field<&quor::daemon::HealthResponse::pid>("pid")};
};
