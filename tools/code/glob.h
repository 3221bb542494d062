// File-name globs over code points: "*" (any run, "/" included, though a name never holds one),
// "?" (one code point), "[...]" and "[!...]" (a set of code points and ranges a-z; a "]" right after
// the opening is a member). Case-sensitive, matched against the whole name, no leading-dot rule. A
// pattern holding "/" matches no file name.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vyr::code {

class Glob {
 public:
  // The compiled pattern, or none with *error set ("unclosed character class at position 3").
  static std::optional<Glob> compile(std::string_view pattern, std::string* error);

  // True when the whole name (UTF-8) matches. Thread-safe.
  bool matches(std::string_view name) const;

 private:
  struct Token {
    enum class Kind { Literal, Any, Star, Set } kind = Kind::Literal;
    char32_t cp = 0;
    bool negated = false;
    std::vector<std::pair<char32_t, char32_t>> ranges;
  };
  bool set_matches(const Token& t, char32_t c) const;
  std::vector<Token> tokens_;
  bool never_ = false;       // the pattern holds "/"
  std::string suffix_;       // when the pattern is "*" followed by literals only: those bytes
  bool star_suffix_ = false;
};

}  // namespace vyr::code
