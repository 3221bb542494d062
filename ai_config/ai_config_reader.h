// Reading an AiBrainConfig from JSON, with the same rules for ai_config.json and for the `config`
// argument of the IPC commands:
//  - the configuration and each provider entry are JSON objects with all their keys required (the
//    first missing one is named, in declaration order, after any type error of a present key);
//  - unknown keys are skipped with their values, unchecked, at both levels;
//  - texts must be strings (null refused); providers and fallback_chain arrays; auto_approve a bool;
//  - max_tokens and timeout_secs integers 0..4294967295, max_iterations 0..18446744073709551615,
//    written without fraction or exponent; temperature any number, as the nearest double.
// Error texts name the value found, but a found string is written as plain `string`: it may be an
// API key. No error text holds any content of the input.
// Pure and thread-safe.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "ai_config/ai_brain_config.h"

namespace vyr {

// The configuration read, or the reader's error text.
struct AiConfigRead {
  std::optional<AiBrainConfig> config;
  std::string error;
};

// Reads file text, parsed by json_read::sax_parse_text (its syntax faults; a text over
// json_read::kTextMaxBytes is refused; nesting is bounded by that size only, as the value of an
// unknown key is skipped by counting). Beyond the rules above: a byte-order mark is a syntax error
// at line 1 column 1;
// a key given twice in the configuration object or in a provider entry (unknown keys included) is
// refused ("duplicate field `x`"); only JSON whitespace may follow the object. Every error ends in
// " at line L column C" (exact for syntax errors, near the offending value otherwise). Keys are
// returned as written (still sealed).
AiConfigRead read_ai_config_text(std::string_view text);

// Reads an already parsed value (where a repeated key has already been merged away). Errors carry
// no position.
AiConfigRead read_ai_config_value(const nlohmann::json& value);

}  // namespace vyr
