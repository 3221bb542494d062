// The AI configuration: which providers the program may call and how the AI brain behaves. One
// instance lives in AppState (`ai_config`) with every API key in plain text; ai_config.json holds it
// with the keys sealed (see ai_config_file.h).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace vyr {

inline constexpr std::string_view DEFAULT_SYSTEM_PROMPT =
    "You are VYR, an Oracle ERP AI Assistant. You have access to sandbox code execution, terminal, "
    "git, file system, Docker, Oracle database, and browser automation. Help users accomplish their "
    "goals autonomously.";

// One provider entry. Fields in declaration order, their order in every JSON form.
struct AiProviderConfig {
  std::string name;
  std::string provider;  // "google" selects the Gemini adapter, anything else the OpenAI-compatible one
  std::string api_base;
  std::string api_key;  // plain text in memory; may be empty. Never log it.
  std::string model;
  std::uint32_t max_tokens = 0;
  double temperature = 0.0;
  std::uint32_t timeout_secs = 0;

  bool operator==(const AiProviderConfig&) const = default;
};

// The whole configuration; a default-made one holds the defaults.
struct AiBrainConfig {
  std::vector<AiProviderConfig> providers;
  std::string active;
  std::vector<std::string> fallback_chain;
  std::string system_prompt = std::string(DEFAULT_SYSTEM_PROMPT);
  std::uint64_t max_iterations = 50;
  bool auto_approve = false;

  bool operator==(const AiBrainConfig&) const = default;
};

// An independent deep copy of the whole configuration. Take it under the `ai_config` lock, then
// release the lock before any network request, file write or encryption.
inline AiBrainConfig clone_providers(const AiBrainConfig& config) { return config; }

// The configuration as an ordered JSON value: the six keys in declaration order, each provider with
// its eight keys in order. Keys are written as they are held (callers mask or seal them first).
nlohmann::ordered_json ai_config_to_json(const AiBrainConfig& config);

// The compact JSON text (no whitespace), used for command answers. Never throws: invalid UTF-8 in a
// text is replaced by U+FFFD.
std::string write_ai_config_json(AiBrainConfig config);

}  // namespace vyr
