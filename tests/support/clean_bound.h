// How long a planted case may take: a planted file costs seconds to hours where the
// daemon's own store costs milliseconds, so the bound is a multiple of the slowest clean
// case measured in the same test, and never less than a floor. It follows the machine's
// speed, not a guess at it.
#pragma once

#include <algorithm>
#include <chrono>

namespace quor::testing {

inline constexpr int kCleanFactor = 20;
inline constexpr std::chrono::milliseconds kCleanFloor{2000};

inline std::chrono::milliseconds clean_bound(std::chrono::milliseconds slowest_clean) {
  return std::max(kCleanFactor * slowest_clean, kCleanFloor);
}

}  // namespace quor::testing
