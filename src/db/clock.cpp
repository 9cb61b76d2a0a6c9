/*
 * Turns Unix seconds into the store's 20-character UTC stamp. It splits them into whole days,
 * which std::chrono turns into a calendar date, and seconds of the day; timestamp_now feeds it the
 * system clock.
 */
#include "db/clock.h"

#include <chrono>
#include <cstdio>

namespace quor::db {
namespace {

// 9999-12-31T23:59:59Z
constexpr int64_t kLastFormattableSecond = 253'402'300'799;

}  // namespace

std::string format_timestamp(int64_t unix_seconds) {
  // Negative input and input past the last second of 9999 are formatted as the epoch, so the year
  // always has four digits.
  if (unix_seconds < 0 || unix_seconds > kLastFormattableSecond) unix_seconds = 0;
  const int64_t days = unix_seconds / 86'400;
  // The split is plain division: for 86,461 seconds, days is 1 and rest is 61, giving
  // 1970-01-02T00:01:01Z.
  const int64_t rest = unix_seconds % 86'400;
  const std::chrono::year_month_day date{std::chrono::sys_days{std::chrono::days{days}}};
  char buf[32];
  const int n =
      std::snprintf(buf, sizeof buf, "%04d-%02u-%02uT%02lld:%02lld:%02lldZ",
                    static_cast<int>(date.year()), static_cast<unsigned>(date.month()),
                    static_cast<unsigned>(date.day()), static_cast<long long>(rest / 3600),
                    static_cast<long long>(rest / 60 % 60), static_cast<long long>(rest % 60));
  // Any length other than 20 falls back to the epoch text.
  if (n != 20) return std::string(kEpochTimestamp);
  return std::string(buf, 20);
}

std::string timestamp_now() {
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  const int64_t secs = std::chrono::duration_cast<std::chrono::seconds>(since_epoch).count();
  return format_timestamp(secs < 0 ? 0 : secs);
}

}  // namespace quor::db
