/*
 * Binds seven command names in the registry to the agent functions, and each lambda passes its
 * arguments through unchanged. Only the goal command keeps state of its own. The connectors are
 * moved into its lambda, so every goal run uses the Oracle and browser options given at
 * registration.
 */
#include "agents/agent_commands.h"

#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "agents/background_agents.h"
#include "agents/goal_loop.h"
#include "ipc/command_registry.h"

namespace vyr {

void register_agent_commands(CommandRegistry& registry, AgentConnectors connectors) {
  // The connectors are moved in once here. Each later call passes the captured copy to
  // execute_goal by const reference, so no call copies it again.
  registry.add<"execute_goal_command">([connectors = std::move(connectors)](AppState& state, const std::string& goal,
                                                                         std::optional<std::uint64_t> max_iterations) {
    return execute_goal(state, connectors, goal, max_iterations);
  });
  // An absent name reaches start_agent as nullopt, and start_agent then uses the id as the name.
  registry.add<"start_agent">([](AppState& state, const std::string& agent_id, const std::optional<std::string>& name,
                                 const std::string& goal, std::optional<std::uint64_t> max_iterations) {
    return start_agent(state, agent_id, name, goal, max_iterations);
  });
  registry.add<"pause_agent">([](AppState& state, const std::string& id) { return pause_agent(state, id); });
  registry.add<"resume_agent">([](AppState& state, const std::string& id) { return resume_agent(state, id); });
  registry.add<"stop_agent">([](AppState& state, const std::string& id) { return stop_agent(state, id); });
  registry.add<"list_agents">([](AppState& state) { return list_agents(state); });
  registry.add<"get_agent_state">([](AppState& state, const std::string& id) { return get_agent_state(state, id); });
}

}  // namespace vyr
