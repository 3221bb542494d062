/*
 * Finds fenced Markdown code blocks with one shared regex and picks the body whose tag matches a
 * wanted language, falling back to the first other non-empty body.
 */
#include "ai_brain/code_block.h"

#include <cstdlib>

#include "base/regex.h"
#include "base/unicode.h"

namespace vyr {
namespace {

const Regex& fence_pattern() {
  // Compiled once on first use (function-local static initialization is thread-safe) and never
  // deleted, so the pattern stays valid for every later call.
  static const Regex* pattern = [] {
    std::string error;
    std::optional<Regex> compiled = Regex::compile("(?ms)```(\\w*)\\n(.*?)```", &error);
    if (!compiled) std::abort();  // a fixed pattern: cannot fail once it compiled in any test run
    return new Regex(std::move(*compiled));
  }();
  return *pattern;
}

bool ascii_lower_equal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    unsigned char x = static_cast<unsigned char>(a[i]);
    unsigned char y = static_cast<unsigned char>(b[i]);
    if (x >= 'A' && x <= 'Z') x = static_cast<unsigned char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<unsigned char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

}  // namespace

std::optional<std::string> extract_code_block(std::string_view text, std::optional<std::string_view> wanted) {
  const Regex& pattern = fence_pattern();
  std::optional<std::string_view> fallback;
  Regex::Match match;
  std::size_t from = 0;
  // Each search resumes at the end of the previous whole match, so blocks never overlap; any
  // status other than Found, including a match-limit failure, ends the loop.
  while (pattern.search(text, from, match) == Regex::Status::Found) {
    from = match.groups[0]->end;
    const std::string_view tag = match.text(text, 1);
    const std::string_view body = trim_white_space(match.text(text, 2));
    if (wanted && ascii_lower_equal(tag, *wanted)) {
      if (!body.empty()) return std::string(body);
      continue;
    }
    if (!body.empty() && !fallback) fallback = body;
  }
  if (fallback) return std::string(*fallback);
  return std::nullopt;
}

}  // namespace vyr
