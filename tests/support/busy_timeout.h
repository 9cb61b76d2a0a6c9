// On a disk slow enough to keep a store locked through the busy timeout (PRAGMA
// busy_timeout), "database is locked" is the answer; given sooner it is a fault.
#pragma once

#include <chrono>
#include <string_view>

namespace quor::testing {

inline constexpr std::chrono::milliseconds kBusyTimeout{5000};

// Whether `error`, met by a call that began at `start`, is the busy timeout's.
inline bool locked_after_busy_timeout(std::string_view error,
                                      std::chrono::steady_clock::time_point start) {
  return error == "database is locked" && std::chrono::steady_clock::now() - start >= kBusyTimeout;
}

}  // namespace quor::testing
