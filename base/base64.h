// Standard base64 (alphabet A-Z a-z 0-9 + /, "=" padding), strict on input.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace vyr {

// The padded encoding of bytes.
std::string base64_encode(std::string_view bytes);

// Decodes text that is exactly what base64_encode writes: length a multiple of four, padding only
// where the length calls for it, no whitespace or other characters, unused bits of the last symbol
// zero. On failure returns nothing and sets *error to a description naming the offending position
// (never any decoded byte).
std::optional<std::string> base64_decode_strict(std::string_view text, std::string* error);

}  // namespace vyr
