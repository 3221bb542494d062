// The record of one background agent, kept in AppState::agents by id.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace vyr {

// Fields in declaration order, their order in the JSON form; an absent optional is written as null.
// Registering starts nothing, so current_iteration stays 0 and the last three stay absent.
struct AgentState {
  std::string agent_id;
  std::string name;
  std::string goal;
  std::string status;  // "running" or "paused"
  std::uint64_t current_iteration = 0;
  std::uint64_t max_iterations = 0;
  std::uint64_t started_at = 0;        // Unix milliseconds
  std::uint64_t last_activity_at = 0;  // Unix milliseconds: registration, or the last pause or resume
  std::optional<std::uint64_t> completed_at;
  std::optional<std::string> result;
  std::optional<std::string> error;

  bool operator==(const AgentState&) const = default;
};

// The JSON form, found by nlohmann through argument-dependent lookup: ordered_json j = agent;
void to_json(nlohmann::ordered_json& j, const AgentState& agent);

}  // namespace vyr
