// Attaches the application's settings and status command bodies (get_config, update_config,
// get_agent_status, get_capabilities) to the command table.
#pragma once

#include <string>

namespace vyr {

class CommandRegistry;

// Registers the four bodies. path_value is the PATH text get_capabilities searches, read once at
// start-up by the caller. Throws std::logic_error when one of them is already registered or the
// registry is sealed. Call during start-up, before the registry is sealed.
void register_app_commands(CommandRegistry& registry, std::string path_value);

}  // namespace vyr
