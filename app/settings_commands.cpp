/*
 * Serves the settings commands over the shared config lock. apply_updates folds the two changeable
 * keys of a JSON update into an AppConfig. Both commands copy the config with clone_app_config
 * while locked and turn the copy into JSON only after the lock is released.
 */
#include "app/settings_commands.h"

#include <cstdint>

#include "app/app_state.h"
#include "base/json_read.h"
#include "base/log.h"

namespace vyr {
namespace {

void apply_updates(AppConfig& config, const nlohmann::json& updates) {
  if (const auto enabled = json_read::lenient_member<bool>(updates, "sandbox_enabled")) {
    config.sandbox_enabled = *enabled;
  }
  // Only integers from 0: -5, 30.5, 3e2 and 2^64 are passed over; a larger one keeps its low 32 bits.
  if (const auto secs = json_read::lenient_member<std::uint64_t>(updates, "max_sandbox_timeout_secs")) {
    // Truncates rather than clamps: 4294967297 (2^32 + 1) is stored as 1.
    config.max_sandbox_timeout_secs = static_cast<std::uint32_t>(*secs);
  }
}

}  // namespace

JsonText get_config(AppState& state) {
  const AppConfig copy = state.config->with([](const AppConfig& c) { return clone_app_config(c); });
  return {write_app_config_json(copy)};
}

JsonText update_config(AppState& state, const nlohmann::json& updates) {
  // The clone is taken inside the same locked call as the change, so the answer shows exactly this
  // update and not a later one.
  const AppConfig copy = state.config->with([&](AppConfig& c) {
    apply_updates(c, updates);
    log::info("vyr_desktop::agent", "Config updated");
    return clone_app_config(c);
  });
  return {write_app_config_json(copy)};
}

}  // namespace vyr
