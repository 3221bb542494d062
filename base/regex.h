// Regular expressions over UTF-8 text, compiled by PCRE2 with the meanings our patterns are written
// for: \w, \d, \s and \b are Unicode-aware (\w = Alphabetic, marks, decimal digits, connector
// punctuation and Join_Control; \d = Nd; \s = White_Space), "." matches anything but LF, and "$"
// without (?m) matches only at the very end of the text. Each search is bounded by a match limit, so
// a pathological pattern and subject end in an error instead of running on. Never use std::regex.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vyr {

class Regex {
 public:
  // The byte range of one capture group; absent when the group took no part in the match.
  struct Group {
    std::size_t begin = 0;
    std::size_t end = 0;
  };
  struct Match {
    std::vector<std::optional<Group>> groups;  // groups[0] is the whole match
    std::string_view text(std::string_view subject, std::size_t index) const;  // "" for an absent group
  };
  enum class Status { Found, NotFound, Failed };

  // Compiles the pattern. On failure returns nothing and sets *error to PCRE2's description and the
  // offset (the pattern is ours, never user data). \W inside a bracketed class is refused.
  static std::optional<Regex> compile(std::string_view pattern, std::string* error);

  // Searches subject from byte offset `start` (which must lie on a character boundary). Failed means
  // the match limit was reached or PCRE2 reported another error: treat it as "no further match".
  // Text that is not valid UTF-8 never matches inside an ill-formed sequence. Thread-safe: one
  // compiled Regex may be searched from any number of threads at once.
  Status search(std::string_view subject, std::size_t start, Match& out) const;

  // The pattern after our class rewrites, as PCRE2 sees it (for diagnostics).
  const std::string& compiled_pattern() const { return rewritten_; }

 private:
  struct Code;
  Regex(std::shared_ptr<Code> code, std::string rewritten);
  std::shared_ptr<Code> code_;
  std::string rewritten_;
};

// The rewrite that compile() applies: \w \W \d \D \s \S \b \B replaced by explicit Unicode classes.
// Answers nothing (and sets *error) for \W inside a bracketed class.
std::optional<std::string> rewrite_unicode_classes(std::string_view pattern, std::string* error);

}  // namespace vyr
