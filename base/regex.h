// Regular expressions over UTF-8 text, compiled by PCRE2 with the meanings our patterns are written
// for: \w, \d, \s and \b are Unicode-aware (\w = Alphabetic, marks, decimal digits, connector
// punctuation and Join_Control; \d = Nd; \s = White_Space), "." matches anything but LF, and "$"
// without (?m) matches only at the very end of the text. Each search is bounded by a match limit, so
// a pathological pattern and subject end in an error instead of running on. A pattern searched
// often or over long text can be compiled further to machine code (PCRE2's JIT). Never use std::regex.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vyr {

// How Regex::compile builds a pattern and bounds its searches.
struct RegexOptions {
  // Also compile to machine code (PCRE2's JIT): the same matches, many times faster; for a pattern
  // compiled once and searched often or over long text. Where the machine has no JIT, or its
  // compilation fails, the pattern runs on the interpreter with the same results.
  bool jit = false;
  // The most steps one search may take before it ends as Failed (PCRE2's match limit; the JIT
  // counts its steps differently from the interpreter). The recursion depth of the interpreter is
  // bounded as well, at 10,000.
  std::uint32_t match_limit = 1'000'000;
  // When not 0, each search's limit grows with its subject: match_limit plus this many steps per
  // byte of the subject (capped at 2^32 - 1), so that a linear pattern reaches a verdict on any
  // length of text. 0 (the default) keeps the fixed match_limit.
  std::uint32_t match_limit_per_byte = 0;
};

// PCRE2's own match limit: the bound the JIT-compiled danger screen and symbol table run with.
inline constexpr std::uint32_t kPcre2DefaultMatchLimit = 10'000'000;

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
  static std::optional<Regex> compile(std::string_view pattern, std::string* error,
                                      const RegexOptions& options = {});

  // Searches subject from byte offset `start` (which must lie on a character boundary). Failed means
  // the match limit was reached or PCRE2 reported another error: the caller chooses what that means
  // (a search treats it as "no further match", a safety screen as a refusal).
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
