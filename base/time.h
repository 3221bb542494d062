// Wall-clock time as the tools write it: RFC 3339 texts in UTC and the Unix time in milliseconds.
#pragma once

#include <cstdint>
#include <ctime>
#include <string>

namespace vyr {

// Whole seconds since the epoch as "2024-05-01T10:20:30+00:00": a four-digit year, no fraction.
// Gives "" when the year falls outside 0000..9999. Pure; any thread.
std::string rfc3339_utc(std::int64_t unix_seconds);

// A timespec as "2024-05-01T09:30:00.123456700+00:00": the fewest of 0, 3, 6 or 9 fraction digits
// that show tv_nsec exactly; the year in plain decimal, as many digits as it has (no padding, a
// minus sign before the first year). Never fails. Pure; any thread.
std::string rfc3339_utc(const timespec& t);

// Milliseconds since the epoch by the system clock; 0 for a clock set before 1970. Any thread.
std::uint64_t now_unix_ms();

}  // namespace vyr
