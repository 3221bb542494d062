// The AI configuration commands: read the configuration with masked keys, save a new one (sealed on
// disk, plain in memory), and test one provider's connection.
//
// Each holds the ai_config lock only while it copies from or writes to memory: never while it
// creates folders, encrypts, writes the file or waits on the network.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "ai_config/ai_brain_config.h"
#include "ipc/command_result.h"

namespace vyr {

struct AppState;

// The fixed total time-out of a connection test, whatever the provider's own.
inline constexpr std::uint32_t CONNECTION_TEST_TIMEOUT_SECS = 10;

// A copy of config with each provider's non-empty api_key replaced whole by API_KEY_MASK
// (ai_brain/chat_router.h); save_ai_config takes a key sent back as exactly that for the key held
// in memory for a provider of the same name.
AiBrainConfig mask_provider_keys(AiBrainConfig config);

// The configuration held in memory, as its compact JSON object (declaration order), keys masked.
// Never fails, logs nothing.
JsonText get_ai_config(AppState& state);

// Saves incoming as the configuration: resolves masked keys against memory (first provider of the
// same name, else ""), checks `active` and `fallback_chain` ("active references provider '{x}' which
// is not in providers list", "fallback_chain references provider '{x}' which is not in providers
// list"), creates the folder ("FS: Failed to create config directory: {e}"), seals the keys
// ("CRYPTO: ..."), writes ai_config.json atomically with mode 0600 ("CONFIG: Serialization error:
// {e}", "FS: Failed to write config: {e}"), and only then replaces the in-memory configuration.
// Answers the saved configuration, keys masked. Any failure leaves memory unchanged.
CommandResult<JsonText> save_ai_config(AppState& state, AiBrainConfig incoming);

// The answer of test_ai_connection; JSON keys in this order.
struct ConnectionTestResult {
  bool success = false;
  std::string provider_name;
  std::string model;
  std::uint64_t latency_ms = 0;
  std::string message;

  bool operator==(const ConnectionTestResult&) const = default;
};
void to_json(nlohmann::ordered_json& j, const ConnectionTestResult& r);

// Sends one GET to "{base}/models" of the first provider named provider_name, with a 10 s time-out,
// reading only the status: for provider "google" the key travels as "?key=", for every other
// provider as "Authorization: Bearer {key}". Answers the result (and logs one INFO or WARN line);
// fails only with "Provider '{name}' not found in configuration" or "Failed to build HTTP client:
// {e}". No text holds the key.
CommandResult<ConnectionTestResult> test_ai_connection(AppState& state, const std::string& provider_name);

}  // namespace vyr
