/*
 * Compiles a shell-style file-name pattern (*, ?, [...] and [!...] classes, every other character
 * literal) into tokens over code points, then matches a name against them, backtracking to the
 * last star. A pattern made of stars followed only by literals is matched instead as a plain byte
 * suffix test, with no decoding. A pattern containing '/' compiles but matches no name. Names are
 * decoded again on each match call.
 */
#include "tools/code/glob.h"

#include <unicode/utf8.h>

namespace vyr::code {
namespace {

// Each invalid UTF-8 sequence becomes U+FFFD, so patterns and names decode alike; the byte count
// is an upper bound for the reserve.
std::vector<char32_t> code_points(std::string_view s) {
  std::vector<char32_t> out;
  out.reserve(s.size());
  const auto* p = reinterpret_cast<const uint8_t*>(s.data());
  const int32_t n = static_cast<int32_t>(s.size());
  int32_t i = 0;
  while (i < n) {
    UChar32 c;
    U8_NEXT(p, i, n, c);
    out.push_back(c < 0 ? 0xFFFD : static_cast<char32_t>(c));
  }
  return out;
}

}  // namespace

std::optional<Glob> Glob::compile(std::string_view pattern, std::string* error) {
  Glob g;
  g.never_ = pattern.find('/') != std::string_view::npos;
  const std::vector<char32_t> p = code_points(pattern);
  for (std::size_t i = 0; i < p.size(); ++i) {
    Token t;
    if (p[i] == U'*') {
      t.kind = Token::Kind::Star;
      // Runs of stars collapse: "a**b" gives the tokens a, star, b.
      if (!g.tokens_.empty() && g.tokens_.back().kind == Token::Kind::Star) continue;
    } else if (p[i] == U'?') {
      t.kind = Token::Kind::Any;
    } else if (p[i] == U'[') {
      const std::size_t open = i;
      std::size_t j = i + 1;
      t.kind = Token::Kind::Set;
      if (j < p.size() && p[j] == U'!') t.negated = true, ++j;
      bool first = true;
      bool closed = false;
      while (j < p.size()) {
        // A ']' right after "[" or "[!" is a member: "[]a]" holds ']' and 'a'.
        if (p[j] == U']' && !first) {
          closed = true;
          break;
        }
        first = false;
        char32_t lo = p[j], hi = p[j];
        // A '-' forms a range only when a character other than ']' follows it: "[a-]" holds 'a'
        // and '-'. A reversed range such as "[z-a]" matches nothing.
        if (j + 2 < p.size() && p[j + 1] == U'-' && p[j + 2] != U']') {
          hi = p[j + 2];
          j += 2;
        }
        t.ranges.emplace_back(lo, hi);
        ++j;
      }
      if (!closed) {
        *error = "unclosed character class at position " + std::to_string(open);
        return std::nullopt;
      }
      // This leaves i on the ']' so that the loop's ++i steps past it.
      i = j;
    } else {
      t.cp = p[i];
    }
    g.tokens_.push_back(std::move(t));
  }
  // "*.rs" and the like: a byte suffix test.
  if (!g.tokens_.empty() && g.tokens_.front().kind == Token::Kind::Star) {
    bool literal_tail = true;
    for (std::size_t i = 1; i < g.tokens_.size(); ++i) literal_tail = literal_tail && g.tokens_[i].kind == Token::Kind::Literal;
    if (literal_tail) {
      // Example: "**.rs" gives the suffix ".rs"; "*" alone gives an empty suffix, which every name
      // ends with.
      const std::size_t first = pattern.find_first_not_of('*');
      g.suffix_ = first == std::string_view::npos ? std::string() : std::string(pattern.substr(first));
      g.star_suffix_ = true;
    }
  }
  return g;
}

bool Glob::set_matches(const Token& t, char32_t c) const {
  bool in = false;
  for (const auto& [lo, hi] : t.ranges) in = in || (c >= lo && c <= hi);
  // Membership in any range, flipped when the class is negated.
  return in != t.negated;
}

bool Glob::matches(std::string_view name) const {
  if (never_) return false;
  if (star_suffix_) return name.size() >= suffix_.size() && name.compare(name.size() - suffix_.size(), suffix_.size(), suffix_) == 0;
  const std::vector<char32_t> s = code_points(name);
  std::size_t ti = 0, si = 0;
  // On a mismatch, the last star swallows one more character and matching resumes after it.
  // Example: "a*c" against "abc" fails on 'b', retries with the star taking 'b', then matches 'c'.
  std::size_t star_t = std::string::npos, star_s = 0;
  while (si < s.size()) {
    if (ti < tokens_.size()) {
      const Token& t = tokens_[ti];
      if (t.kind == Token::Kind::Star) {
        star_t = ti++;
        star_s = si;
        continue;
      }
      const bool ok = t.kind == Token::Kind::Any || (t.kind == Token::Kind::Literal && t.cp == s[si]) ||
                      (t.kind == Token::Kind::Set && set_matches(t, s[si]));
      if (ok) {
        ++ti, ++si;
        continue;
      }
    }
    // With no star to fall back on, the first mismatch is final.
    if (star_t == std::string::npos) return false;
    ti = star_t + 1;
    si = ++star_s;
  }
  while (ti < tokens_.size() && tokens_[ti].kind == Token::Kind::Star) ++ti;
  return ti == tokens_.size();
}

}  // namespace vyr::code
