#include "base/time.h"

#include <chrono>
#include <cstdio>

namespace vyr {
namespace {

// "YYYY-MM-DDTHH:MM:SS" of the broken-down time, the year in at least year_digits digits.
std::string date_and_time(const std::tm& tm, int year_digits) {
  char buf[64];
  const int n = std::snprintf(buf, sizeof buf, "%0*lld-%02d-%02dT%02d:%02d:%02d", year_digits, 1900LL + tm.tm_year,
                              tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  return std::string(buf, n > 0 ? static_cast<std::size_t>(n) : 0);
}

// "", ".123", ".123456" or ".123456789": the fewest digits that show the nanoseconds exactly.
std::string fraction(long nanos) {
  char buf[32];
  if (nanos == 0) return "";
  if (nanos % 1000000 == 0) std::snprintf(buf, sizeof buf, ".%03ld", nanos / 1000000);
  else if (nanos % 1000 == 0) std::snprintf(buf, sizeof buf, ".%06ld", nanos / 1000);
  else std::snprintf(buf, sizeof buf, ".%09ld", nanos);
  return buf;
}

}  // namespace

std::string rfc3339_utc(std::int64_t unix_seconds) {
  const std::time_t t = static_cast<std::time_t>(unix_seconds);
  std::tm tm{};
  if (!gmtime_r(&t, &tm)) return "";
  const long long year = 1900LL + tm.tm_year;
  if (year < 0 || year > 9999) return "";
  return date_and_time(tm, 4) + "+00:00";
}

std::string rfc3339_utc(const timespec& t) {
  std::tm tm{};
  gmtime_r(&t.tv_sec, &tm);  // a year past int's range leaves what glibc could fill in
  return date_and_time(tm, 1) + fraction(t.tv_nsec) + "+00:00";
}

std::uint64_t now_unix_ms() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

}  // namespace vyr
