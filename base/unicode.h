// Unicode case mapping and white space over UTF-8 text (ICU underneath). Every function is pure and
// may be called from any thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace vyr {

// Full Unicode lower-casing of UTF-8 text with the root locale (special mappings such as U+0130 to
// "i" + U+0307 and the final sigma included). Pure ASCII takes a fast path with the same result.
// Ill-formed input is lower-cased as lossy UTF-8.
std::string lower_full(std::string_view utf8);

// Full Unicode upper-casing with the root locale, the counterpart of lower_full ("ß" becomes "SS",
// U+0149 becomes U+02BC "N"). Pure ASCII takes a fast path; ill-formed input is upper-cased as
// lossy UTF-8.
std::string upper_full(std::string_view utf8);

// debug_quote (base/text.h) with the Unicode rule on top: between double quotes, `"` `\` TAB CR LF
// NUL become \" \\ \t \r \n \0, and every other code point that does not print on its own (general
// categories Cc, Cf, Cs, Co, Cn, Zl, Zp, Zs other than U+0020, and Grapheme_Extend, such as U+0301)
// becomes \u{hex}, lower case, no padding: "\u{85}", "\u{200b}". Everything else, `'` included, is
// copied unchanged; an ill-formed sequence is written as \u{fffd}. Pure; any thread.
std::string debug_quote_unicode(std::string_view utf8);

// True when text is pure ASCII.
bool is_ascii(std::string_view text);

// True for the code points with the Unicode White_Space property (TAB to CR, space, U+0085, NBSP,
// U+1680, U+2000 to U+200A, U+2028, U+2029, U+202F, U+205F and U+3000; not U+200B nor U+FEFF).
bool is_white_space(char32_t c);

// The text without leading and trailing White_Space code points: a view into `utf8`. Trimming stops
// at an ill-formed sequence, which is kept.
std::string_view trim_white_space(std::string_view utf8);

// The words of the text split at runs of White_Space code points: no empty words, no quoting. An
// ill-formed sequence is no white space and stays in its word byte for byte.
std::vector<std::string> split_white_space(std::string_view utf8);

}  // namespace vyr
