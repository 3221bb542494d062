// Small text helpers shared by every program: lossy UTF-8 decoding, cuts at character
// boundaries, line counting, hex and debug escaping, and the system's error texts. No ICU: the
// Unicode tables are in base/unicode.h. Every function is pure and may be called from any thread.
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

// The longest prefix of UTF-8 text of at most max_bytes bytes that does not end inside a
// character: a view into text. (The cut backs off over at most three continuation bytes; where more
// stand there, the text is ill-formed and is cut at max_bytes.)
std::string_view cut_utf8(std::string_view text, std::size_t max_bytes);

// The first max_chars characters of UTF-8 text (a character starts at every byte that is no
// continuation byte 80..BF): a view into text, all of it when it has no more.
std::string_view first_code_points(std::string_view text, std::size_t max_chars);

// The lines of text: one per LF, plus one when text follows the last LF (so "" has none, "a" and
// "a\n" one, "\n\n" two). A lone CR is no line break.
std::size_t count_lines(std::string_view text);

// The bytes as lower-case hexadecimal, two digits each ("\x00\xAB" gives "00ab").
std::string hex_lower(std::string_view bytes);

// Writes s as a debug-escaped literal between double quotes: `"` `\` LF CR TAB NUL become
// \" \\ \n \r \t \0; other control characters (and DEL) become \u{1b} (lower-case hex,
// no padding); everything else, non-ASCII included, is copied unchanged.
std::string debug_quote(std::string_view s);

// Appends s to out with each control character U+0000..U+001F and DEL escaped exactly as
// debug_quote escapes it (\n \r \t \0, the others \u{1b}); everything else (quotes, backslashes,
// non-ASCII, ill-formed bytes) is copied unchanged. Text with no control character is appended as
// is, so a text that holds none reads the same after.
void append_control_escaped(std::string& out, std::string_view s);

// The system's description of an errno value ("Address already in use"). Never throws.
std::string system_error_text(int errnum);

}  // namespace vyr
