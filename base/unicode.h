// Unicode case mapping and white space for the code tools (ICU underneath).
#pragma once

#include <string>
#include <string_view>

namespace vyr::code_tools {

// Full Unicode lower-casing of UTF-8 text with the root locale (special mappings such as U+0130 to
// "i" + U+0307 and the final sigma included). Pure ASCII takes a fast path with the same result.
// Ill-formed input is lower-cased as lossy UTF-8.
std::string lower_full(std::string_view utf8);

// True when text is pure ASCII.
bool is_ascii(std::string_view text);

// The text with leading and trailing White_Space code points removed (U+3000 is white space,
// U+200B is not).
std::string trim_white_space(std::string_view utf8);

}  // namespace vyr::code_tools
