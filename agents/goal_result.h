// The answer records of the goal loop: the whole run and each of its steps.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace vyr {

// One turn of the goal loop. Fields in declaration order, their order in the JSON form.
struct GoalStep {
  std::uint64_t step_number = 0;
  std::string description;
  std::string tool;
  std::string output;
  bool success = false;

  bool operator==(const GoalStep&) const = default;
};

// How a goal run ended: the texts of GoalResult::status.
inline constexpr std::string_view kGoalCompleted = "completed";
inline constexpr std::string_view kGoalMaxIterationsReached = "max_iterations_reached";
inline constexpr std::string_view kGoalError = "error";

// A whole goal run. Fields in declaration order, their order in the JSON form.
struct GoalResult {
  std::string goal;
  std::string status;  // one of the three texts above
  std::vector<GoalStep> steps;
  std::string final_answer;
  std::uint64_t tokens_used = 0;
  std::uint64_t execution_time_ms = 0;

  bool operator==(const GoalResult&) const = default;
};

// The JSON forms, found by nlohmann through argument-dependent lookup: ordered_json j = result;
void to_json(nlohmann::ordered_json& j, const GoalStep& step);
void to_json(nlohmann::ordered_json& j, const GoalResult& result);

}  // namespace vyr
