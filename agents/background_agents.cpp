/*
 * Implements the registry commands over the map in AppState::agents, which holds records by shared
 * pointer. Each command locks the map once for its whole work. Start inserts, stop erases, and
 * pause and resume share one status setter. The read commands copy records out, so callers never
 * hold pointers into the map.
 */
#include "agents/background_agents.h"

#include <memory>
#include <vector>

#include "app/app_state.h"
#include "base/log.h"
#include "base/time.h"

namespace vyr {
namespace {

// The error that every id lookup uses.
CommandError not_found(const std::string& agent_id) { return CommandError{"Agent " + agent_id + " not found"}; }

// Sets the status of a record and renews its time of last activity; "Agent {id} {done}" or not found.
CommandResult<std::string> set_status(AppState& state, const std::string& agent_id, const char* status,
                                      const char* done) {
  auto agents = state.agents->lock();
  const auto it = agents->find(agent_id);
  if (it == agents->end()) return not_found(agent_id);
  // The old status is not checked, so pausing an already paused agent still succeeds and renews
  // the time.
  it->second->status = status;
  it->second->last_activity_at = now_unix_ms();
  return "Agent " + agent_id + " " + done;
}

}  // namespace

CommandResult<AgentState> start_agent(AppState& state, const std::string& agent_id,
                                      const std::optional<std::string>& name, const std::string& goal,
                                      std::optional<std::uint64_t> max_iterations) {
  auto agents = state.agents->lock();
  // This runs before the duplicate test, so with five agents held even an existing id gets the max
  // message.
  if (agents->size() >= kMaxBackgroundAgents) {
    return CommandError{"Max " + std::to_string(kMaxBackgroundAgents) + " background agents reached"};
  }
  if (agents->contains(agent_id)) return CommandError{"Agent " + agent_id + " already exists"};
  const std::uint64_t now = now_unix_ms();
  auto record = std::make_shared<AgentState>();
  record->agent_id = agent_id;
  record->name = name.value_or(agent_id);
  record->goal = goal;
  record->status = "running";
  // An absent limit becomes kDefaultAgentIterations, while an explicit 0 is kept as given.
  record->max_iterations = max_iterations.value_or(kDefaultAgentIterations);
  record->started_at = now;
  record->last_activity_at = now;
  (*agents)[agent_id] = record;
  log::info(kBackgroundTarget, "Background agent " + agent_id + " started");
  // Answers a copy of the record, and the map keeps the shared pointer.
  return *record;
}

CommandResult<std::string> pause_agent(AppState& state, const std::string& agent_id) {
  return set_status(state, agent_id, "paused", "paused");
}

CommandResult<std::string> resume_agent(AppState& state, const std::string& agent_id) {
  return set_status(state, agent_id, "running", "resumed");
}

CommandResult<std::string> stop_agent(AppState& state, const std::string& agent_id) {
  auto agents = state.agents->lock();
  // erase returns how many entries it removed, and 0 means there was no such id.
  if (agents->erase(agent_id) == 0) return not_found(agent_id);
  log::info(kBackgroundTarget, "Background agent " + agent_id + " stopped");
  return "Agent " + agent_id + " stopped";
}

nlohmann::ordered_json list_agents(AppState& state) {
  std::vector<AgentState> copies;
  // Records are copied under the lock and turned into JSON after it is released, so serialization
  // never holds the agents lock.
  state.agents->with([&](const AgentMap& agents) {
    copies.reserve(agents.size());
    for (const auto& [id, record] : agents) copies.push_back(*record);
  });
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (const AgentState& a : copies) list.push_back(a);
  return list;
}

CommandResult<AgentState> get_agent_state(AppState& state, const std::string& agent_id) {
  auto agents = state.agents->lock();
  const auto it = agents->find(agent_id);
  if (it == agents->end()) return not_found(agent_id);
  return *it->second;
}

}  // namespace vyr
