// Attaches the updater's command bodies (check_for_updates, install_update) to the command table.
#pragma once

#include "ipc/app_hooks.h"
#include "services/updater/updater.h"

namespace vyr {

class CommandRegistry;

// Registers the two bodies, each working from config; install_update restarts through restart.
// Initialises the HTTP client first. Throws std::logic_error when one is already registered or the
// registry is sealed. Start-up only.
void register_updater_commands(CommandRegistry& registry, UpdaterConfig config, Restarter restart);

}  // namespace vyr
