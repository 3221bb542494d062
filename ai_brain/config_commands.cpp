/*
 * Implements the configuration commands over the shared ai_config state. Reading copies the
 * configuration under the lock and masks its keys. Saving swaps masked keys for held ones, checks
 * provider references, writes the sealed file and only then replaces memory. The connection test
 * copies one provider, releases the lock, sends a headers-only GET and classifies its status; keys
 * are masked in every text that leaves here.
 */
#include "ai_brain/config_commands.h"

#include <chrono>
#include <optional>
#include <utility>

#include "ai_brain/chat_router.h"
#include "ai_config/ai_config_file.h"
#include "platform/app_paths.h"
#include "app/app_state.h"
#include "net/http_client.h"
#include "base/log.h"

namespace vyr {

namespace {

bool names_provider(const AiBrainConfig& config, const std::string& name) {
  for (const AiProviderConfig& p : config.providers) {
    if (p.name == name) return true;
  }
  return false;
}

// Leaves the parenthesis open for the caller to close, e.g. "groq (120ms" becomes "groq (120ms,
// HTTP 200)".
std::string timing(const std::string& name, std::uint64_t ms) {
  return name + " (" + std::to_string(ms) + "ms";
}

}  // namespace

// Empty keys stay empty, so a masked answer still shows which providers have no key.
AiBrainConfig mask_provider_keys(AiBrainConfig config) {
  for (AiProviderConfig& p : config.providers) {
    if (!p.api_key.empty()) p.api_key = std::string(API_KEY_MASK);
  }
  return config;
}

JsonText get_ai_config(AppState& state) {
  AiBrainConfig copy = state.ai_config->with([](const AiBrainConfig& c) { return clone_providers(c); });
  return JsonText{write_ai_config_json(mask_provider_keys(std::move(copy)))};
}

CommandResult<JsonText> save_ai_config(AppState& state, AiBrainConfig incoming) {
  {
    // A provider sent back with exactly the mask gets the key of the first held provider of the
    // same name, or "" when none exists; any other key, including a new one, is taken as given.
    auto guard = state.ai_config->lock();
    for (AiProviderConfig& p : incoming.providers) {
      if (p.api_key != API_KEY_MASK) continue;
      std::string kept;
      for (const AiProviderConfig& held : guard->providers) {
        if (held.name == p.name) {
          kept = held.api_key;
          break;
        }
      }
      p.api_key = std::move(kept);
    }
  }
  // References are checked only after key resolution and before any disk work; an empty active is
  // allowed, and each fallback entry must name a provider.
  if (!incoming.active.empty() && !names_provider(incoming, incoming.active)) {
    return CommandError{"active references provider '" + incoming.active + "' which is not in providers list"};
  }
  for (const std::string& entry : incoming.fallback_chain) {
    if (!names_provider(incoming, entry)) {
      return CommandError{"fallback_chain references provider '" + entry + "' which is not in providers list"};
    }
  }
  const std::filesystem::path path = ai_config_path();
  // No lock is held while the file is written; a failure returns its text and leaves memory as it
  // was, since memory is replaced only after this succeeds.
  if (AppResult<Done> saved = save_ai_config_to(path, incoming, derive_machine_key); !saved) {
    return CommandError{saved.error().text()};
  }
  log::info(kAiBrainTarget, "Saved AI config to " + path.string() + " (API keys encrypted at rest)");
  {
    auto guard = state.ai_config->lock();
    *guard = clone_providers(incoming);
    log::info(kAiBrainTarget,
              "AI config saved and updated in memory (" + std::to_string(incoming.providers.size()) + " providers)");
  }
  return JsonText{write_ai_config_json(mask_provider_keys(std::move(incoming)))};
}

void to_json(nlohmann::ordered_json& j, const ConnectionTestResult& r) {
  j = nlohmann::ordered_json::object();
  j["success"] = r.success;
  j["provider_name"] = r.provider_name;
  j["model"] = r.model;
  j["latency_ms"] = r.latency_ms;
  j["message"] = r.message;
}

CommandResult<ConnectionTestResult> test_ai_connection(AppState& state, const std::string& provider_name) {
  std::optional<AiProviderConfig> entry;
  {
    // The provider is copied and the lock released before the network request; the first entry
    // with the name wins.
    auto guard = state.ai_config->lock();
    for (const AiProviderConfig& p : guard->providers) {
      if (p.name == provider_name) {
        entry = p;
        break;
      }
    }
  }
  if (!entry) return CommandError{"Provider '" + provider_name + "' not found in configuration"};
  const AiProviderConfig& p = *entry;

  const auto start = std::chrono::steady_clock::now();
  const std::string base(trim_api_base(p.api_base));
  http::Request request;
  request.method = http::Method::Get;
  request.timeout_secs = CONNECTION_TEST_TIMEOUT_SECS;
  request.headers_only = true;
  request.url = base + "/models";
  // Must follow setting the url: for Gemini the key is appended as the url's query.
  put_api_key(request, p);
  const http::Response response = http::perform(request);
  const auto elapsed = std::chrono::steady_clock::now() - start;
  const auto latency_ms =
      static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count());

  // Only a build failure is a command error; a timeout or network failure is answered as an
  // unsuccessful result.
  if (response.outcome == http::Outcome::BuildFailure) {
    return CommandError{mask_key_in_text("Failed to build HTTP client: " + response.error, p.api_key)};
  }
  ConnectionTestResult result{.success = false, .provider_name = p.name, .model = p.model, .latency_ms = latency_ms};
  const std::string head = timing(p.name, latency_ms);
  if (response.outcome == http::Outcome::TimedOut || response.outcome == http::Outcome::NetworkFailure) {
    const std::string error = mask_key_in_text(response.error, p.api_key);
    // The timeout message uses the fixed test time-out, not the error text; the masked error still
    // reaches the log.
    result.message = response.outcome == http::Outcome::TimedOut
                         ? "Connection timed out after " + std::to_string(CONNECTION_TEST_TIMEOUT_SECS) + " seconds"
                         : "Connection error: " + error;
    log::warn(kAiBrainTarget, "AI connection test ERROR: " + head + ") -- " + error);
    return result;
  }
  const std::string status = std::to_string(response.status);
  // Any status outside 2xx, 401 and 403, e.g. 404 or a redirect, becomes "Unexpected response
  // (HTTP 404)".
  if (response.status >= 200 && response.status <= 299) {
    result.success = true;
    result.message = "Connected successfully (HTTP " + status + ")";
    log::info(kAiBrainTarget, "AI connection test SUCCESS: " + head + ", HTTP " + status + ")");
  } else if (response.status == 401 || response.status == 403) {
    result.message = "Authentication failed (HTTP " + status + "). Check your API key.";
    log::warn(kAiBrainTarget, "AI connection test AUTH FAILURE: " + head + ", HTTP " + status + ")");
  } else {
    result.message = "Unexpected response (HTTP " + status + ")";
    log::warn(kAiBrainTarget, "AI connection test FAILED: " + head + ", HTTP " + status + ")");
  }
  return result;
}

}  // namespace vyr
