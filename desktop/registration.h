// The desktop's full registration: every module's command bodies attached to the command table,
// the one list of what the program offers the page. Needs no window.
#pragma once

#include <string>

#include "services/updater/updater.h"

namespace vyr {

class CommandRegistry;

// Registers the bodies of the application's settings and status, the AI brain, the workspace tools, the
// code tools, the Oracle and ERP connectors, the browser commands, the services (WebSocket server,
// security policy and audit log, telemetry, the cloud account and the updater) and the agents, in
// that order. path_value is the PATH text
// get_capabilities searches, read once at start-up by the caller; updater says where the updater
// finds its settings and the program's file (by default nowhere: every check then fails to
// initialise). Events and restarts go through the call's application handle. Throws
// std::logic_error when a body is already registered or the registry is sealed. Call once, during
// start-up, before the registry is sealed.
void register_all_commands(CommandRegistry& registry, std::string path_value, UpdaterConfig updater = {});

}  // namespace vyr
