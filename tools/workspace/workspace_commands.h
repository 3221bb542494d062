// Attaches the workspace tools' command bodies to the command table: the code runner
// (execute_code, execute_code_stream), the runtime probe (check_runtimes, get_runtime_info), the
// workspace files, the terminal sessions and the Docker tools.
#pragma once

namespace vyr {

class CommandRegistry;

// Registers the 17 bodies. Throws std::logic_error when one is already registered or the registry is
// sealed. Call during start-up, before the registry is sealed.
void register_workspace_commands(CommandRegistry& registry);

}  // namespace vyr
