/*
 * Turns the configuration into ordered JSON, keys in struct declaration order, and into compact
 * text.
 */
#include "ai_config/ai_brain_config.h"

namespace vyr {

nlohmann::ordered_json ai_config_to_json(const AiBrainConfig& config) {
  nlohmann::ordered_json providers = nlohmann::ordered_json::array();
  for (const AiProviderConfig& p : config.providers) {
    nlohmann::ordered_json entry;
    entry["name"] = p.name;
    entry["provider"] = p.provider;
    entry["api_base"] = p.api_base;
    // Written as held; the callers mask or seal keys first.
    entry["api_key"] = p.api_key;
    entry["model"] = p.model;
    entry["max_tokens"] = p.max_tokens;
    entry["temperature"] = p.temperature;
    entry["timeout_secs"] = p.timeout_secs;
    providers.push_back(std::move(entry));
  }
  nlohmann::ordered_json j;
  j["providers"] = std::move(providers);
  j["active"] = config.active;
  j["fallback_chain"] = config.fallback_chain;
  j["system_prompt"] = config.system_prompt;
  j["max_iterations"] = config.max_iterations;
  j["auto_approve"] = config.auto_approve;
  return j;
}

std::string write_ai_config_json(AiBrainConfig config) {
  // -1 means no indentation, false keeps non-ASCII as raw UTF-8, and the replace handler writes
  // U+FFFD for invalid UTF-8 instead of throwing.
  return ai_config_to_json(config).dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

}  // namespace vyr
