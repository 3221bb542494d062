/*
 * Tests both overloads of rfc3339_utc and the millisecond clock. The seconds overload writes a UTC
 * time only for years 0000 to 9999 and returns an empty string otherwise. The timespec overload
 * writes any year without padding, including negative years, and adds a fraction only when
 * nanoseconds are non-zero. now_unix_ms is checked only for landing between two system_clock
 * readings.
 */
#include "base/time.h"

#include <chrono>
#include <cstdint>
#include <limits>
#include <gtest/gtest.h>

namespace vyr {
namespace {

// Whole seconds, as the git log writes commit times: a four-digit year or nothing.
TEST(Rfc3339Seconds, FourDigitYearsOnly) {
  // Worked bounds: -62167219200 is the first second of year 0, so one second earlier falls in year
  // -1 and must give "". 253402300799 is the last second of 9999, so the next second gives "".
  // 1709251199 checks the leap day, and the int64 extremes must also give "".
  const struct {
    std::int64_t seconds;
    std::string text;
  } cases[] = {
      {0, "1970-01-01T00:00:00+00:00"},
      {-1, "1969-12-31T23:59:59+00:00"},
      {1714558830, "2024-05-01T10:20:30+00:00"},
      {1709251199, "2024-02-29T23:59:59+00:00"},
      {-62003991233, "0005-03-04T05:06:07+00:00"},
      {-62167219200, "0000-01-01T00:00:00+00:00"},
      {-62167219201, ""},  // year -1
      {253402300799, "9999-12-31T23:59:59+00:00"},
      {253402300800, ""},  // year 10000
      {std::numeric_limits<std::int64_t>::max(), ""},
      {std::numeric_limits<std::int64_t>::min(), ""},
  };
  for (const auto& c : cases) EXPECT_EQ(rfc3339_utc(c.seconds), c.text) << c.seconds;
}

// A timespec, as the file listings write modification times: the fraction digits show the
// non-zero part, the year is written as it is.
TEST(Rfc3339Timespec, FractionDigitsShowTheNonZeroPart) {
  // The fraction is 3, 6 or 9 digits, whichever is shortest and still holds every non-zero digit.
  // So 100000000 ns is ".100", not ".1"; 123456700 needs all nine; 7000 gives ".000007". With
  // tv_sec -1 and tv_nsec 500000000 the time is 23:59:59.500, so the nanoseconds count forward
  // from the seconds.
  const std::pair<timespec, std::string> cases[] = {
      {{1714555800, 0}, "2024-05-01T09:30:00+00:00"},
      {{1714555800, 123000000}, "2024-05-01T09:30:00.123+00:00"},
      {{1714555800, 100000000}, "2024-05-01T09:30:00.100+00:00"},
      {{1714555800, 123456000}, "2024-05-01T09:30:00.123456+00:00"},
      {{1714555800, 123456700}, "2024-05-01T09:30:00.123456700+00:00"},
      {{1714555800, 999999999}, "2024-05-01T09:30:00.999999999+00:00"},
      {{0, 1}, "1970-01-01T00:00:00.000000001+00:00"},
      {{-1, 500000000}, "1969-12-31T23:59:59.500+00:00"},
      {{-62003991233, 0}, "5-03-04T05:06:07+00:00"},
      {{-62167219201, 0}, "-1-12-31T23:59:59+00:00"},
      {{253402300800, 7000}, "10000-01-01T00:00:00.000007+00:00"},
  };
  for (const auto& [t, text] : cases) EXPECT_EQ(rfc3339_utc(t), text) << t.tv_sec << " " << t.tv_nsec;
}

TEST(NowUnixMs, FollowsTheSystemClock) {
  // The lambda truncates to whole milliseconds, so now_unix_ms must report the same clock with the
  // same rounding for the before ≤ now ≤ after bounds to hold.
  const auto ms = [](std::chrono::system_clock::time_point t) {
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count());
  };
  const std::uint64_t before = ms(std::chrono::system_clock::now());
  const std::uint64_t now = now_unix_ms();
  const std::uint64_t after = ms(std::chrono::system_clock::now());
  EXPECT_LE(before, now);
  EXPECT_LE(now, after);
}

}  // namespace
}  // namespace vyr
