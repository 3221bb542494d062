// Attaches the cloud account's command bodies (cloud_login, cloud_logout, cloud_sync_settings,
// cloud_send_telemetry) to the command table.
#pragma once

#include "services/cloud/cloud.h"

namespace vyr {

class CommandRegistry;

// Registers the four bodies, each sending its requests as settings says; initialises the HTTP
// client first. Throws std::logic_error when one is already registered or the registry is sealed.
// Start-up only.
void register_cloud_commands(CommandRegistry& registry, CloudSettings settings);

}  // namespace vyr
