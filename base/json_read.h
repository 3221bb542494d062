// Typed reading of parsed JSON values, with the error texts every reader of the program shares:
//
//   invalid type: integer `5`, expected a string
//   invalid value: integer `-1`, expected u64
//   missing field `providers`
//   duplicate field `name`
//
// A found value is named as: null, boolean `true`, integer `5`, floating point `2.5`,
// string "text" (debug-escaped), sequence, map. Where a string may hold a secret (an API key),
// the caller asks for StringContent::Hidden and the string is named plain `string`.
// Texts about file input get " at line L column C" from with_position(); the readers never add it.
//
// Outside JSON text (a file, the page's payload, a provider's reply) is parsed here and nowhere else:
// parse_json_text for a value, sax_parse_text for readers that build their own record. Their faults
// are our own words, never the JSON library's message (which quotes the input):
//
//   expected value at line 1 column 1
//   EOF while parsing a value at line 3 column 2
//
// Everything here is pure and thread-safe. No text built here contains more of the input than the
// one value it names, and a hidden string contributes nothing at all.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/result.h"

namespace vyr::json_read {

enum class StringContent { Shown, Hidden };

// Thrown by the read_* functions below; what() is the complete reader text (no position).
class ReadError : public std::runtime_error {
 public:
  explicit ReadError(const std::string& text) : std::runtime_error(text) {}
};

// --- Naming a found value -------------------------------------------------------------------

// The shortest decimal digits that read back as the same double, laid out positionally (padded
// with zeros, never an exponent), with ".0" appended to whole numbers: 2.5 → "2.5", 50 → "50.0",
// 2^64 → "18446744073709552000.0", 1e-7 → "0.0000001".
// Non-finite values (never produced by the parser) give "NaN", "inf", "-inf".
std::string double_text(double value);

// The name of a value found, in the grammar above. For the SAX parser's callbacks, which see
// scalars one by one, there is one function per kind; found() takes a whole parsed value.
std::string found_bool(bool value);               // boolean `true`
std::string found_integer(std::int64_t value);    // integer `-1`
std::string found_unsigned(std::uint64_t value);  // integer `18446744073709551615`
std::string found_float(double value);            // floating point `2.5`
std::string found_string(std::string_view value, StringContent strings);  // string "a\n" | string
inline constexpr std::string_view kFoundNull = "null";
inline constexpr std::string_view kFoundSequence = "sequence";
inline constexpr std::string_view kFoundMap = "map";
std::string found(const nlohmann::json& value, StringContent strings);

// --- The texts ------------------------------------------------------------------------------

std::string invalid_type(std::string_view found_text, std::string_view expected);   // invalid type: {found}, expected {what}
std::string invalid_value(std::string_view found_text, std::string_view expected);  // invalid value: {found}, expected {what}
std::string missing_field(std::string_view name);                                    // missing field `name`
std::string duplicate_field(std::string_view name);                                  // duplicate field `name`
// text + " at line L column C" (both counted from 1), for errors about file text.
std::string with_position(std::string_view text, std::size_t line, std::size_t column);

// --- Typed reads of a parsed value ----------------------------------------------------------
// Each returns the value when its JSON kind (and range) fits, else throws ReadError with the
// invalid-type or invalid-value text. Null is a value like any other here: callers that treat
// null as absent check is_null() first. No read converts between kinds: "5" is not a number,
// 50.0 is not an integer, 0 is not a boolean.

std::string read_string(const nlohmann::json& value, StringContent strings);  // expected "a string"
bool read_bool(const nlohmann::json& value);                                    // expected "a boolean"
std::uint64_t read_u64(const nlohmann::json& value);                            // expected "u64"
std::uint32_t read_u32(const nlohmann::json& value);                            // expected "u32"
std::uint16_t read_u16(const nlohmann::json& value);                            // expected "u16"
double read_f64(const nlohmann::json& value);  // any JSON number, as the nearest double; expected "f64"
// A JSON array whose elements are all strings; the first element of another kind is named.
std::vector<std::string> read_string_list(const nlohmann::json& value, StringContent strings);

// Throws the invalid-type text unless value is an object; `expected` names the record, for
// example "struct AiBrainConfig".
const nlohmann::json::object_t& read_object(const nlohmann::json& value, std::string_view expected,
                                            StringContent strings);

// --- Lenient member look-ups ---------------------------------------------------------------
// For records taken as they come (a model's parameters, a service's reply): a member that is
// missing, or of another JSON kind, reads as absent. Nothing here throws but for memory.

// The member key of value, of any kind (null included); nullptr when value is not an object or
// has no such member.
const nlohmann::json* find_member(const nlohmann::json& value, std::string_view key);

// The member key of value when it has T's JSON kind, else none. T is std::string (a string, ""
// included), bool (a boolean) or std::uint64_t (an integer from 0 to 2^64 - 1, as read_u64 takes it:
// -5, 2.5 and 1e3 read as absent).
template <class T>
std::optional<T> lenient_member(const nlohmann::json& value, std::string_view key) {
  const nlohmann::json* member = find_member(value, key);
  if (!member) return std::nullopt;
  if constexpr (std::is_same_v<T, std::string>) {
    if (member->is_string()) return member->get<std::string>();
  } else if constexpr (std::is_same_v<T, bool>) {
    if (member->is_boolean()) return member->get<bool>();
  } else {
    static_assert(std::is_same_v<T, std::uint64_t>, "lenient_member reads std::string, bool or std::uint64_t");
    if (member->is_number_unsigned()) return member->get<std::uint64_t>();
    if (member->is_number_integer() && member->get<std::int64_t>() >= 0) {
      return static_cast<std::uint64_t>(member->get<std::int64_t>());  // signed storage: a value built in code
    }
  }
  return std::nullopt;
}

// The string elements of the member key of value, in order, when that member is an array; its
// elements of other kinds are skipped. Empty when value is not an object or the member is missing or
// not an array.
std::vector<std::string> lenient_string_list(const nlohmann::json& value, std::string_view key);

// --- Parsing outside text -------------------------------------------------------------------

inline constexpr std::size_t kTextMaxBytes = std::size_t{64} << 20;
inline constexpr std::size_t kTextMaxDepth = 128;
inline constexpr std::size_t kNoDepthLimit = std::numeric_limits<std::size_t>::max();

// The bounds of one parse. The defaults suit a page payload or a provider's reply; a reader that
// keeps no nesting of its own (a SAX reader that skips what it does not know) may lift the depth.
struct TextLimits {
  std::size_t max_bytes = kTextMaxBytes;  // a longer text is refused before it is parsed
  std::size_t max_depth = kTextMaxDepth;  // arrays and objects nested deeper are refused
  // JSON forbids a byte-order mark; the library skips one. Refused: "expected value" at 1:1.
  bool refuse_byte_order_mark = false;
};

// The faults, besides the syntax ones ("expected value", "EOF while parsing a value", "trailing
// characters", "number out of range", "invalid string", "invalid number", "control character
// (\u0000-\u001F) found while parsing a string", "syntax error"):
//   "text longer than N bytes", "nesting deeper than N levels".

// Where a parse stopped before the end of its text.
struct TextStop {
  // A syntax or limit fault in the words above; empty when the handler's own event answered false
  // (the handler keeps its reason).
  std::string fault;
  // How many characters had been read: the 1-based offset of the character at fault.
  std::size_t offset = 0;
  // The fault is the nesting limit (for callers that answer it in words of their own).
  bool too_deep = false;
};

using JsonSax = nlohmann::json_sax<nlohmann::json>;

// Feeds one JSON text to handler, event by event, within limits. Answers nothing when the text was
// one whole value (then JSON whitespace only) and every event answered true; else where and why it
// stopped. handler.parse_error is never called: syntax faults come back in the TextStop. Keys given
// twice reach the handler twice. Never throws but for memory (or what handler throws).
std::optional<TextStop> sax_parse_text(std::string_view text, JsonSax& handler, const TextLimits& limits);

// fault + " at line L column C" for the character at 1-based offset of text (0 counts as 1; an
// offset past the end names the place just after the last character).
std::string positioned(std::string_view fault, std::string_view text, std::size_t offset);

// One JSON text as a value, or its fault with the position ("expected value at line 1 column 1").
// A key given twice keeps its last value. The fault never holds any of the text. Each string is
// moved out of the parser, never copied: a string costs the value its own size once.
Result<nlohmann::json> parse_json_text(std::string_view text, const TextLimits& limits = {});

// parse_json_text for callers that word the faults themselves: fills value and answers nothing, or
// answers where and why the parse stopped (value is then unspecified). Pure.
std::optional<TextStop> parse_json_value(std::string_view text, nlohmann::json& value, const TextLimits& limits = {});

// True when value has arrays or objects nested more than max_depth deep (the outermost one is the
// first level, as for TextLimits::max_depth). Walks without recursion, keeping at most max_depth
// levels at a time, and stops at the first level too deep: safe for a value nested a million deep.
// Pure and thread-safe.
bool nests_deeper_than(const nlohmann::json& value, std::size_t max_depth);

}  // namespace vyr::json_read
