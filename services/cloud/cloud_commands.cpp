/*
 * Registers the four cloud commands, each a lambda that forwards its arguments to the matching
 * function in cloud.cpp. The settings are copied into every lambda that sends requests, so later
 * changes to the caller's copy do not reach them.
 */
#include "services/cloud/cloud_commands.h"

#include <string>

#include "app/app_state.h"
#include "ipc/command_registry.h"
#include "net/http_client.h"

namespace vyr {

void register_cloud_commands(CommandRegistry& registry, CloudSettings settings) {
  http::global_init();  // before any worker sends a request
  registry.add<"cloud_login">([settings](AppState& state, const std::string& email, const std::string& password) {
    return cloud_login(state, settings, email, password);
  });
  registry.add<"cloud_logout">([](AppState& state) { return cloud_logout(state); });
  registry.add<"cloud_sync_settings">([settings](AppState& state) { return cloud_sync_settings(state, settings); });
  registry.add<"cloud_send_telemetry">(
      [settings](AppState& state, const std::string& event_type, const nlohmann::json& data) {
        return cloud_send_telemetry(state, settings, event_type, data);
      });
}

}  // namespace vyr
