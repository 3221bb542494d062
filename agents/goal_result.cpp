// The JSON forms of the goal loop's answer records.
#include "agents/goal_result.h"

namespace vyr {

// Assigning a fresh object drops whatever j held, and ordered_json keeps the keys in the order
// they are set below.
void to_json(nlohmann::ordered_json& j, const GoalStep& s) {
  j = nlohmann::ordered_json::object();
  j["step_number"] = s.step_number;
  j["description"] = s.description;
  j["tool"] = s.tool;
  j["output"] = s.output;
  j["success"] = s.success;
}

void to_json(nlohmann::ordered_json& j, const GoalResult& r) {
  j = nlohmann::ordered_json::object();
  j["goal"] = r.goal;
  j["status"] = r.status;
  nlohmann::ordered_json steps = nlohmann::ordered_json::array();
  // Each step goes through the GoalStep overload above, so the step objects keep that overload's
  // key order.
  for (const GoalStep& s : r.steps) steps.push_back(s);
  j["steps"] = std::move(steps);
  j["final_answer"] = r.final_answer;
  j["tokens_used"] = r.tokens_used;
  j["execution_time_ms"] = r.execution_time_ms;
}

}  // namespace vyr
