// Attaches the agents' command bodies (execute_goal_command and the six background agent commands)
// to the command table.
#pragma once

#include "agents/agent_tools.h"

namespace vyr {

class CommandRegistry;

// Registers the seven bodies. The goal loop's Oracle and browser tools start the sidecar and the
// bridge as connectors says: hand in the options the Oracle and browser commands were registered
// with. Throws std::logic_error when a body is already registered or the registry is sealed. Call
// during start-up.
void register_agent_commands(CommandRegistry& registry, AgentConnectors connectors = {});

}  // namespace vyr
