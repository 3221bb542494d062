#include "base/unicode.h"

#include <cstdint>
#include <cstdio>

#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

#include "base/text.h"

namespace vyr {
namespace {

enum class Case { Lower, Upper };

std::string map_case(std::string_view utf8, Case to) {
  if (is_ascii(utf8)) {
    std::string out(utf8);
    const char from = to == Case::Lower ? 'A' : 'a';
    const int shift = to == Case::Lower ? 'a' - 'A' : 'A' - 'a';
    for (char& c : out)
      if (c >= from && c <= from + 25) c = static_cast<char>(c + shift);
    return out;
  }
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

bool is_ascii(std::string_view text) {
  for (const char c : text)
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  return true;
}

std::string lower_full(std::string_view utf8) { return map_case(utf8, Case::Lower); }

std::string upper_full(std::string_view utf8) { return map_case(utf8, Case::Upper); }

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
    const bool blank = c >= 0 && u_isUWhiteSpace(c);
    if (blank && word >= 0) {
      words.emplace_back(utf8.substr(static_cast<std::size_t>(word), static_cast<std::size_t>(at - word)));
      word = -1;
    } else if (!blank && word < 0) {
      word = at;
    }
  }
  if (word >= 0) words.emplace_back(utf8.substr(static_cast<std::size_t>(word)));
  return words;
}

namespace {

// True for the characters debug_quote_unicode writes as \u{hex}.
bool escaped_in_debug(UChar32 c) {
  switch (u_charType(c)) {
    case U_CONTROL_CHAR:
    case U_FORMAT_CHAR:
    case U_SURROGATE:
    case U_PRIVATE_USE_CHAR:
    case U_UNASSIGNED:
    case U_LINE_SEPARATOR:
    case U_PARAGRAPH_SEPARATOR:
      return true;
    case U_SPACE_SEPARATOR:
      return c != 0x20;
    default:
      return u_hasBinaryProperty(c, UCHAR_GRAPHEME_EXTEND) != 0;
  }
}

}  // namespace

std::string debug_quote_unicode(std::string_view utf8) {
  const std::string text = lossy_utf8(utf8);
  const auto* p = reinterpret_cast<const std::uint8_t*>(text.data());
  const auto n = static_cast<std::int32_t>(text.size());
  std::string out;
  out.reserve(text.size() + 2);
  out.push_back('"');
  for (std::int32_t i = 0; i < n;) {
    const std::int32_t at = i;
    UChar32 c;
    U8_NEXT(p, i, n, c);
    if (c == '"' || c == '\\') {
      out.push_back('\\');
      out.push_back(static_cast<char>(c));
    } else if (c < 0x80) {
      append_control_escaped(out, std::string_view(text).substr(static_cast<std::size_t>(at), 1));
    } else if (escaped_in_debug(c)) {
      char hex[16];
      std::snprintf(hex, sizeof hex, "\\u{%x}", static_cast<unsigned>(c));
      out += hex;
    } else {
      out.append(text, static_cast<std::size_t>(at), static_cast<std::size_t>(i - at));
    }
  }
  out.push_back('"');
  return out;
}

}  // namespace vyr
