#include "desktop/registration.h"

#include <utility>

#include "ai_brain/ai_commands.h"
#include "app/app_commands.h"
#include "ipc/app_hooks.h"
#include "ipc/command_registry.h"
#include "services/cloud/cloud.h"
#include "tools/code/code_tools.h"
#include "tools/workspace/workspace_tools.h"

namespace vyr {

void register_all_commands(CommandRegistry& registry, std::string path_value, UpdaterConfig updater) {
  register_app_commands(registry, std::move(path_value));
  register_ai_brain_commands(registry);
  register_workspace_tools(registry);
  register_code_tools(registry);
  register_cloud_commands(registry, default_cloud_settings());
  register_updater_commands(registry, std::move(updater), shell_restarter());
}

}  // namespace vyr
