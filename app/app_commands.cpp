/*
 * Registers the settings and status command bodies, each lambda forwarding its arguments to the
 * matching handler.
 */
#include "app/app_commands.h"

#include "app/app_state.h"
#include "ipc/command_registry.h"
#include "app/settings_commands.h"
#include "app/status_commands.h"

namespace vyr {

void register_app_commands(CommandRegistry& registry, std::string path_value) {
  registry.add<"get_config">([](AppState& state) { return get_config(state); });
  registry.add<"update_config">([](AppState& state, nlohmann::json updates) { return update_config(state, updates); });
  registry.add<"get_agent_status">([](AppState& state) { return get_agent_status(state); });
  // The PATH text is moved into the capture, so every get_capabilities call searches the text
  // given at registration.
  registry.add<"get_capabilities">([path = std::move(path_value)]() { return get_capabilities(path); });
}

}  // namespace vyr
