// Attaches the agents' command bodies (execute_goal_command and the six background agent commands)
// to the command table.
#pragma once

namespace vyr {

class CommandRegistry;

// Registers the seven bodies. The goal loop's Oracle and browser tools run the bodies that this same
// registry holds for those rows when the call comes, so the registry must outlive every call (it is
// sealed before any runs). Throws std::logic_error when a body is already registered or the registry
// is sealed. Call during start-up.
void register_agents(CommandRegistry& registry);

}  // namespace vyr
