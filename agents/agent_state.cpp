/*
 * Writes an AgentState as an ordered JSON object whose keys follow the struct's field order.
 */
#include "agents/agent_state.h"

#include "base/json_write.h"

namespace vyr {

void to_json(nlohmann::ordered_json& j, const AgentState& a) {
  j = nlohmann::ordered_json::object();
  j["agent_id"] = a.agent_id;
  j["name"] = a.name;
  j["goal"] = a.goal;
  j["status"] = a.status;
  j["current_iteration"] = a.current_iteration;
  j["max_iterations"] = a.max_iterations;
  j["started_at"] = a.started_at;
  j["last_activity_at"] = a.last_activity_at;
  // or_null writes either the value or JSON null for the three optional fields, so every key is
  // always present.
  j["completed_at"] = or_null<nlohmann::ordered_json>(a.completed_at);
  j["result"] = or_null<nlohmann::ordered_json>(a.result);
  j["error"] = or_null<nlohmann::ordered_json>(a.error);
}

}  // namespace vyr
