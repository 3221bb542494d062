// Semantic versions: MAJOR.MINOR.PATCH with an optional pre-release and build part, and their
// precedence. Pure; any thread.
#pragma once

#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vyr {

struct SemVer {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  std::string pre_release;  // after "-", empty when none
  std::string build;        // after "+", empty when none
  bool operator==(const SemVer&) const = default;  // every part, build included
};

// Parses text such as "3.0.0" or "1.2.3-rc.1+b5". Numbers have no leading zero; identifiers are
// non-empty runs of [0-9A-Za-z-]. Anything else gives nothing.
std::optional<SemVer> parse_semver(std::string_view text);

// Precedence: numbers compared in order, then a version with a pre-release below the same version
// without one; pre-releases compared identifier by identifier (numeric ones as numbers and below
// alphanumeric ones, others in ASCII order, a shorter list below a longer one that it starts).
// The build part is ignored, so "1.0.0+a" and "1.0.0+b" are equivalent.
std::strong_ordering semver_precedence(const SemVer& a, const SemVer& b);

}  // namespace vyr
