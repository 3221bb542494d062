/*
 * Attaches every module's command bodies to one registry in a fixed sequence. Each module gets
 * only what it needs: the PATH text goes to the app commands, one shared set of connector options
 * goes to several modules, and the updater settings go with a restarter bound to the shell.
 */
#include "desktop/registration.h"

#include <utility>

#include "agents/agent_commands.h"
#include "ai_brain/ai_brain_commands.h"
#include "app/app_commands.h"
#include "connectors/browser/browser_commands.h"
#include "connectors/erp/erp_commands.h"
#include "connectors/oracle/oracle_commands.h"
#include "ipc/app_hooks.h"
#include "ipc/command_registry.h"
#include "services/cloud/cloud_commands.h"
#include "services/security/security_commands.h"
#include "services/telemetry/telemetry_commands.h"
#include "services/updater/updater_commands.h"
#include "services/websocket/ws_commands.h"
#include "tools/code/code_commands.h"
#include "tools/workspace/workspace_commands.h"

namespace vyr {

void register_all_commands(CommandRegistry& registry, std::string path_value, UpdaterConfig updater) {
  // One set of connector options for the commands and the goal loop's tools alike.
  const AgentConnectors connectors;
  register_app_commands(registry, std::move(path_value));
  register_ai_brain_commands(registry);
  register_workspace_commands(registry);
  register_code_commands(registry);
  register_oracle_commands(registry, connectors.oracle);
  // The ERP commands are given the Oracle options, so both connectors run on the same settings.
  register_erp_commands(registry, connectors.oracle);
  register_browser_commands(registry, connectors.browser);
  register_websocket_commands(registry);
  register_security_commands(registry);
  register_telemetry_commands(registry);
  register_cloud_commands(registry, default_cloud_settings());
  // The restarter calls AppHandle::restart on the call's handle and does nothing when that handle
  // is null.
  register_updater_commands(registry, std::move(updater), shell_restarter());
  // Agents get the whole connector set, the same object the Oracle, ERP and browser commands drew
  // from.
  register_agent_commands(registry, connectors);
}

}  // namespace vyr
