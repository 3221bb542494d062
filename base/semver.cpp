/*
 * Parses semantic-version text into SemVer and ranks two versions by precedence. parse_semver
 * strips the build part at the first '+', then the pre-release at the first '-' of what is left,
 * checks both with valid_identifiers and reads the three numbers with parse_number.
 * semver_precedence compares the numbers, then walks both pre-release lists in step with
 * next_identifier and compare_identifier.
 */
#include "base/semver.h"

#include <algorithm>
#include <charconv>

namespace vyr {
namespace {

bool is_identifier_char(char c) {
  return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '-';
}

bool is_numeric(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Dot-separated, non-empty identifiers.
bool valid_identifiers(std::string_view text) {
  if (text.empty()) return false;
  std::size_t start = 0;
  while (true) {
    const std::size_t dot = text.find('.', start);
    // With no further dot, the length npos takes the rest of text; an empty part, from "a..b" or a
    // leading or trailing dot, fails.
    const std::string_view part = text.substr(start, dot == std::string_view::npos ? dot : dot - start);
    if (part.empty() || !std::all_of(part.begin(), part.end(), is_identifier_char)) return false;
    if (dot == std::string_view::npos) return true;
    start = dot + 1;
  }
}

std::optional<std::uint64_t> parse_number(std::string_view text) {
  if (text.empty() || (text.size() > 1 && text[0] == '0')) return std::nullopt;
  std::uint64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// The next dot-separated identifier of text from *at, moving *at past it.
std::string_view next_identifier(std::string_view text, std::size_t* at) {
  const std::size_t dot = text.find('.', *at);
  const std::string_view part = text.substr(*at, dot == std::string_view::npos ? dot : dot - *at);
  *at = dot == std::string_view::npos ? text.size() + 1 : dot + 1;
  return part;
}

std::strong_ordering compare_identifier(std::string_view a, std::string_view b) {
  const bool an = is_numeric(a);
  const bool bn = is_numeric(b);
  if (an && bn) {
    // Without leading zeros a longer run of digits is the larger number, whatever its size.
    const std::string_view a_digits = a.substr(std::min(a.find_first_not_of('0'), a.size() - 1));
    const std::string_view b_digits = b.substr(std::min(b.find_first_not_of('0'), b.size() - 1));
    if (a_digits.size() != b_digits.size()) return a_digits.size() <=> b_digits.size();
    return a_digits.compare(b_digits) <=> 0;
  }
  if (an != bn) return an ? std::strong_ordering::less : std::strong_ordering::greater;
  return a.compare(b) <=> 0;
}

}  // namespace

std::optional<SemVer> parse_semver(std::string_view text) {
  SemVer v;
  // The '+' is split off first, so a '-' inside the build part, as in "1.0.0+b-1", is never taken
  // for a pre-release.
  if (const std::size_t plus = text.find('+'); plus != std::string_view::npos) {
    if (!valid_identifiers(text.substr(plus + 1))) return std::nullopt;
    v.build = std::string(text.substr(plus + 1));
    text = text.substr(0, plus);
  }
  if (const std::size_t dash = text.find('-'); dash != std::string_view::npos) {
    if (!valid_identifiers(text.substr(dash + 1))) return std::nullopt;
    v.pre_release = std::string(text.substr(dash + 1));
    text = text.substr(0, dash);
  }
  const std::size_t dot1 = text.find('.');
  const std::size_t dot2 = dot1 == std::string_view::npos ? dot1 : text.find('.', dot1 + 1);
  // Both dots must exist; without two, dot2 stays npos and the text is refused.
  if (dot2 == std::string_view::npos) return std::nullopt;
  const auto major = parse_number(text.substr(0, dot1));
  const auto minor = parse_number(text.substr(dot1 + 1, dot2 - dot1 - 1));
  const auto patch = parse_number(text.substr(dot2 + 1));
  if (!major || !minor || !patch) return std::nullopt;
  v.major = *major;
  v.minor = *minor;
  v.patch = *patch;
  return v;
}

std::strong_ordering semver_precedence(const SemVer& a, const SemVer& b) {
  if (auto c = a.major <=> b.major; c != 0) return c;
  if (auto c = a.minor <=> b.minor; c != 0) return c;
  if (auto c = a.patch <=> b.patch; c != 0) return c;
  if (a.pre_release.empty() || b.pre_release.empty()) {
    return a.pre_release.empty() <=> b.pre_release.empty();  // the release is above its pre-releases
  }
  std::size_t ia = 0;
  std::size_t ib = 0;
  const std::string_view pa = a.pre_release;
  const std::string_view pb = b.pre_release;
  // The first unequal pair decides. For "alpha" against "alpha.1", ia is 6 after "alpha", past
  // size 5, so the loop stops and the last line ranks "alpha" below.
  while (ia <= pa.size() && ib <= pb.size()) {
    if (auto c = compare_identifier(next_identifier(pa, &ia), next_identifier(pb, &ib)); c != 0) return c;
  }
  return (ia <= pa.size()) <=> (ib <= pb.size());  // the one with identifiers left is above
}

}  // namespace vyr
