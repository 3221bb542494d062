// Small text helpers shared by every program: lossy UTF-8 decoding, debug escaping and the
// system's error texts.
#pragma once

#include <string>
#include <string_view>

namespace vyr {

// Decodes bytes as UTF-8, replacing each maximal ill-formed subpart with one U+FFFD
// (the Unicode "best practice" rule, as Python's bytes.decode('utf-8', 'replace') does).
// Valid input is returned unchanged.
std::string lossy_utf8(std::string_view bytes);

// True when bytes are well-formed UTF-8 (no surrogates, no overlongs, nothing past U+10FFFF).
bool is_valid_utf8(std::string_view bytes);

// Writes s as a debug-escaped literal between double quotes: `"` `\` LF CR TAB NUL become
// \" \\ \n \r \t \0; other control characters (and DEL) become \u{1b} (lower-case hex,
// no padding); everything else, non-ASCII included, is copied unchanged.
std::string debug_quote(std::string_view s);

// The system's description of an errno value ("Address already in use"). Never throws.
std::string system_error_text(int errnum);

}  // namespace vyr
