/*
 * Checks the timestamp helpers. Whole seconds since the epoch are formatted as UTC text in the
 * form YYYY-MM-DDTHH:MM:SSZ, values before 1970 or past year 9999 fall back to the epoch text, and
 * the current-time helper agrees with the C library calendar.
 */
#include "db/clock.h"

#include <gtest/gtest.h>
#include <time.h>

#include <regex>
#include <string>
#include <vector>

namespace quor::db {
namespace {

TEST(TimestampTest, FormatsWholeSecondsInUtc) {
  const std::vector<std::pair<int64_t, const char*>> cases{
      {0, "1970-01-01T00:00:00Z"},
      {951'868'799, "2000-02-29T23:59:59Z"},
      {1'772'355'907, "2026-03-01T09:05:07Z"},
      {253'402'300'799, "9999-12-31T23:59:59Z"},
      {253'402'300'800, "1970-01-01T00:00:00Z"},  // past 9999
      {-1, "1970-01-01T00:00:00Z"},               // before 1970
  };
  for (const auto& [secs, expected] : cases) EXPECT_EQ(format_timestamp(secs), expected) << secs;
}

TEST(TimestampTest, NowAgreesWithTheSystemCalendar) {
  const time_t before = time(nullptr);
  const std::string now = timestamp_now();
  const time_t after = time(nullptr);
  ASSERT_TRUE(std::regex_match(now, std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ)"))) << now;
  std::vector<std::string> allowed;
  // Every second between the readings taken before and after the call is allowed, so a clock tick
  // during the call cannot fail the test.
  for (time_t t = before; t <= after; ++t) {
    struct tm tm;
    gmtime_r(&t, &tm);
    char buf[32];
    strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
    allowed.emplace_back(buf);
  }
  EXPECT_NE(std::find(allowed.begin(), allowed.end(), now), allowed.end()) << now;
}

}  // namespace
}  // namespace quor::db
