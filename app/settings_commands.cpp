#include "app/settings_commands.h"

#include <cstdint>

#include "app/app_state.h"
#include "base/log.h"

namespace vyr {
namespace {

void apply_updates(AppConfig& config, const nlohmann::json& updates) {
  if (!updates.is_object()) return;
  if (const auto it = updates.find("sandbox_enabled"); it != updates.end() && it->is_boolean()) {
    config.sandbox_enabled = it->get<bool>();
  }
  if (const auto it = updates.find("max_sandbox_timeout_secs"); it != updates.end()) {
    // Only integers: a negative one is number_integer, a float (30.5, 3e2, 2^64) is number_float.
    if (it->is_number_unsigned()) {
      config.max_sandbox_timeout_secs = static_cast<std::uint32_t>(it->get<std::uint64_t>());
    } else if (it->is_number_integer() && it->get<std::int64_t>() >= 0) {
      config.max_sandbox_timeout_secs = static_cast<std::uint32_t>(it->get<std::int64_t>());
    }
  }
}

}  // namespace

JsonText get_config(AppState& state) {
  const AppConfig copy = state.config->with([](const AppConfig& c) { return clone_app_config(c); });
  return {write_app_config_json(copy)};
}

JsonText update_config(AppState& state, const nlohmann::json& updates) {
  const AppConfig copy = state.config->with([&](AppConfig& c) {
    apply_updates(c, updates);
    log::info("vyr_desktop::agent", "Config updated");
    return clone_app_config(c);
  });
  return {write_app_config_json(copy)};
}

}  // namespace vyr
