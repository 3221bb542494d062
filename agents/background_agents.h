// The registry of background agents: named records in AppState::agents that the page registers,
// pauses, resumes, stops and reads. Bookkeeping only: no command starts or advances any work.
// Every command holds the agents lock for its whole work on the map and no other lock; any worker
// may call them at once. Errors are plain texts without a prefix.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "agents/agent_state.h"
#include "ipc/command_result.h"

namespace vyr {

struct AppState;

inline constexpr std::string_view kBackgroundTarget = "vyr_desktop::background";
inline constexpr std::size_t kMaxBackgroundAgents = 5;
inline constexpr std::uint64_t kDefaultAgentIterations = 50;

// Registers a "running" record (name: the given one, "" included, else the id; max_iterations as
// given, unbounded, else 50; both times now) and logs INFO "Background agent {id} started". Refuses
// with "Max 5 background agents reached" while 5 or more are held (checked first), then with "Agent
// {id} already exists"; the count check, the duplicate check and the insertion happen under one lock.
CommandResult<AgentState> start_agent(AppState& state, const std::string& agent_id,
                                      const std::optional<std::string>& name, const std::string& goal,
                                      std::optional<std::uint64_t> max_iterations);

// Sets the status to "paused" / "running", whatever it was, and renews last_activity_at. Answers
// "Agent {id} paused" / "Agent {id} resumed", or "Agent {id} not found".
CommandResult<std::string> pause_agent(AppState& state, const std::string& agent_id);
CommandResult<std::string> resume_agent(AppState& state, const std::string& agent_id);

// Removes the record, logs INFO "Background agent {id} stopped", answers "Agent {id} stopped"; or
// "Agent {id} not found". The id may be registered again.
CommandResult<std::string> stop_agent(AppState& state, const std::string& agent_id);

// Every record in the map's order (by id), copied under the lock; [] when there are none.
nlohmann::ordered_json list_agents(AppState& state);

// A copy of the record, or "Agent {id} not found".
CommandResult<AgentState> get_agent_state(AppState& state, const std::string& agent_id);

}  // namespace vyr
