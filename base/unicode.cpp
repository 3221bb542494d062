/*
 * Case mapping, debug quoting and White_Space handling over UTF-8, built on ICU. Both casings go
 * through map_case, which handles pure ASCII itself and otherwise goes through an ICU
 * UnicodeString with the root locale. The other functions step through the bytes with U8_NEXT or
 * U8_PREV, which yield a negative code point for an ill-formed sequence.
 */
#include "base/unicode.h"

#include <cstdint>
#include <cstdio>

#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

namespace vyr {
namespace {

enum class Case { Lower, Upper };

std::string map_case(std::string_view utf8, Case to) {
  if (is_ascii(utf8)) {
    std::string out(utf8);
    // ASCII letters differ from their other case by 32, so the fast path shifts only 'A'..'Z' or
    // 'a'..'z' and keeps every other byte.
    const char from = to == Case::Lower ? 'A' : 'a';
    const int shift = to == Case::Lower ? 'a' - 'A' : 'A' - 'a';
    for (char& c : out)
      if (c >= from && c <= from + 25) c = static_cast<char>(c + shift);
    return out;
  }
  // fromUTF8 replaces ill-formed bytes with U+FFFD, the lossy reading the header promises; full
  // mappings such as "ß" to "SS" can change the length.
  icu::UnicodeString u = icu::UnicodeString::fromUTF8(icu::StringPiece(utf8.data(), static_cast<int32_t>(utf8.size())));
  if (to == Case::Lower) {
    u.toLower(icu::Locale::getRoot());
  } else {
    u.toUpper(icu::Locale::getRoot());
  }
  std::string out;
  u.toUTF8String(out);
  return out;
}

}  // namespace

std::string debug_quote_unicode(std::string_view utf8) {
  std::string out = "\"";
  out.reserve(utf8.size() + 2);
  const auto* bytes = reinterpret_cast<const uint8_t*>(utf8.data());
  const auto length = static_cast<int32_t>(utf8.size());
  int32_t i = 0;
  while (i < length) {
    const int32_t start = i;
    UChar32 c = 0;
    U8_NEXT(bytes, i, length, c);
    // A continue here moves on to the next character of the while loop; c is 0 only for a real
    // NUL, as ill-formed input yields a negative value.
    switch (c) {
      case '"': out += "\\\""; continue;
      case '\\': out += "\\\\"; continue;
      case '\t': out += "\\t"; continue;
      case '\r': out += "\\r"; continue;
      case '\n': out += "\\n"; continue;
      case 0: out += "\\0"; continue;
      default: break;
    }
    if (c < 0) {  // an ill-formed sequence: never copied raw
      out += "\\u{fffd}";
      continue;
    }
    const int8_t category = u_charType(c);
    const bool hidden = category == U_CONTROL_CHAR || category == U_FORMAT_CHAR || category == U_SURROGATE ||
                        category == U_PRIVATE_USE_CHAR || category == U_UNASSIGNED ||
                        category == U_LINE_SEPARATOR || category == U_PARAGRAPH_SEPARATOR ||
                        (category == U_SPACE_SEPARATOR && c != ' ') || u_hasBinaryProperty(c, UCHAR_GRAPHEME_EXTEND);
    if (!hidden) {
      out.append(utf8.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(i - start)));
      continue;
    }
    char hex[16];
    std::snprintf(hex, sizeof hex, "\\u{%x}", static_cast<unsigned>(c));
    out += hex;
  }
  out += '"';
  return out;
}

bool is_ascii(std::string_view text) {
  for (const char c : text)
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  return true;
}

std::string lower_full(std::string_view utf8) { return map_case(utf8, Case::Lower); }

std::string upper_full(std::string_view utf8) { return map_case(utf8, Case::Upper); }

// char32_t can hold values past U+10FFFF; those are refused before the cast to ICU's signed
// UChar32.
bool is_white_space(char32_t c) { return c <= 0x10FFFF && u_isUWhiteSpace(static_cast<UChar32>(c)); }

std::string_view trim_white_space(std::string_view utf8) {
  const auto* p = reinterpret_cast<const std::uint8_t*>(utf8.data());
  const auto n = static_cast<std::int32_t>(utf8.size());
  std::int32_t begin = 0;
  while (begin < n) {
    std::int32_t i = begin;
    UChar32 c;
    U8_NEXT(p, i, n, c);
    if (c < 0 || !u_isUWhiteSpace(c)) break;
    begin = i;
  }
  std::int32_t end = n;
  while (end > begin) {
    std::int32_t i = end;
    UChar32 c;
    // With begin as the lower bound, the backward scan never reaches the part trimmed at the
    // front; i ends at the start of the character read.
    U8_PREV(p, begin, i, c);
    if (c < 0 || !u_isUWhiteSpace(c)) break;
    end = i;
  }
  return utf8.substr(static_cast<std::size_t>(begin), static_cast<std::size_t>(end - begin));
}

std::vector<std::string> split_white_space(std::string_view utf8) {
  const auto* p = reinterpret_cast<const std::uint8_t*>(utf8.data());
  const auto n = static_cast<std::int32_t>(utf8.size());
  std::vector<std::string> words;
  std::int32_t word = -1;  // where the current word starts; -1 between words
  for (std::int32_t i = 0; i < n;) {
    const std::int32_t at = i;
    UChar32 c;
    U8_NEXT(p, i, n, c);
    // An ill-formed sequence counts as not blank, so its bytes stay in the surrounding word.
    const bool blank = c >= 0 && u_isUWhiteSpace(c);
    if (blank && word >= 0) {
      words.emplace_back(utf8.substr(static_cast<std::size_t>(word), static_cast<std::size_t>(at - word)));
      word = -1;
    } else if (!blank && word < 0) {
      word = at;
    }
  }
  // A word running to the end of the text has no blank after it and is added here.
  if (word >= 0) words.emplace_back(utf8.substr(static_cast<std::size_t>(word)));
  return words;
}

}  // namespace vyr
