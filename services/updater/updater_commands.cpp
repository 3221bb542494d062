/*
 * Registers the check and install commands after initialising the HTTP client. Each closure keeps
 * its own copy of config, and only the install closure owns the restarter.
 */
#include "services/updater/updater_commands.h"

#include <memory>
#include <utility>

#include "ipc/command_registry.h"
#include "net/http_client.h"

namespace vyr {

void register_updater_commands(CommandRegistry& registry, UpdaterConfig config, Restarter restart) {
  http::global_init();  // before any worker sends a request
  registry.add<"check_for_updates">([config](const std::shared_ptr<AppHandle>&) { return check_for_update(config); });
  registry.add<"install_update">([config, restart = std::move(restart)](const std::shared_ptr<AppHandle>& app) {
    return install_update(config, app, restart);
  });
}

}  // namespace vyr
