// Time stamps of the store: UTC, whole seconds, RFC 3339 with "Z".
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace quor::db {

inline constexpr std::string_view kEpochTimestamp = "1970-01-01T00:00:00Z";

// Current UTC time as "YYYY-MM-DDTHH:MM:SSZ"; the epoch text before 1970 or past 9999.
// Thread-safe, never fails.
std::string timestamp_now();
// The same form for given Unix seconds (exposed for tests and imports).
std::string format_timestamp(int64_t unix_seconds);

}  // namespace quor::db
