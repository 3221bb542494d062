// The settings commands: get_config answers the application settings, update_config changes the
// two settings the page may change. Both hold the `config` lock only to change and copy, and
// write the answer after releasing it. Neither fails. Any thread may call them.
#pragma once

#include <nlohmann/json.hpp>

#include "ipc/command_result.h"

namespace vyr {

struct AppState;

// The settings as they stand, in their compact JSON form (17 keys in declaration order).
JsonText get_config(AppState& state);

// When updates is an object: "sandbox_enabled" is taken only from a JSON boolean, and
// "max_sandbox_timeout_secs" only from a non-negative JSON integer, keeping its low 32 bits (an
// integer beyond 64 bits arrives as a floating-point number and is not taken). Every other key and
// kind, and an updates value that is not an object, change nothing. Logs INFO "Config updated"
// (target vyr_desktop::agent) on every call, under the lock. Answers the settings after the change.
JsonText update_config(AppState& state, const nlohmann::json& updates);

}  // namespace vyr
