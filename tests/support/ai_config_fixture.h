// AI configurations for any module's tests: only the configuration model, no AI brain.
#pragma once

#include <string>
#include <utility>

#include "ai_config/ai_brain_config.h"

namespace vyr::test {

// A provider with the wire test's settings: model "m", 256 tokens, temperature 0.5, key "K",
// time-out 5 s.
inline AiProviderConfig test_provider(std::string name, std::string provider, std::string api_base) {
  AiProviderConfig p;
  p.name = std::move(name);
  p.provider = std::move(provider);
  p.api_base = std::move(api_base);
  p.api_key = "K";
  p.model = "m";
  p.max_tokens = 256;
  p.temperature = 0.5;
  p.timeout_secs = 5;
  return p;
}

// A configuration whose only provider is active.
inline AiBrainConfig config_with(AiProviderConfig provider, std::string system_prompt = "S") {
  AiBrainConfig c;
  c.active = provider.name;
  c.providers.push_back(std::move(provider));
  c.system_prompt = std::move(system_prompt);
  return c;
}

}  // namespace vyr::test
