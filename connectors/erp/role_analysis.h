// ERP role analysis: an AI-written report on the APPS schema seen through one of four roles.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "ai_brain/chat_message.h"
#include "connectors/erp/erp_schema.h"
#include "connectors/oracle/query_runner.h"
#include "ipc/command_result.h"

namespace vyr {

struct AppState;

// The answer, fields in declaration order.
struct ErpRoleReport {
  std::string role;
  std::string erp_type;
  std::string summary;
  std::vector<std::string> relevant_tables;
  std::vector<std::string> recommendations;
  std::vector<std::string> risks;
  std::uint64_t generated_at = 0;  // Unix milliseconds
};

void to_json(nlohmann::ordered_json& j, const ErpRoleReport& r);

// The plain-text condensation of a schema the model reads: header lines, at most 50 table lines
// (then "  ... and K more tables"), "Relationships (N):" and at most 30 relationship lines, every
// line ended by LF. Pure.
std::string schema_summary(const ErpSchema& schema);

// The system and user messages for role (already upper-cased and checked: DBA, FUNCTIONAL,
// DEVELOPER or SUPPORT) over summary. Pure.
std::vector<ChatMessage> role_messages(const std::string& role, const std::string& summary);

// The report from the model's reply: the json-tagged block, else the first block, else the whole
// reply, parsed as JSON ("Failed to parse AI response as JSON: " + fault + ". Response was: " + at
// most its first 200 bytes, cut on a character boundary). Pure but for the clock.
CommandResult<ErpRoleReport> read_role_report(const std::string& role, const std::string& erp_type, const std::string& reply);

// The command: checks role (any letter case of DBA, Functional, Developer, Support; nothing runs
// before), discovers the APPS schema through connection, takes the active provider under the
// ai_config lock (held for the copy only), asks it once and answers the report. Errors: "Invalid
// role '{role}'. Must be one of: DBA, Functional, Developer, Support", the discovery's, the
// provider look-up's, "AI brain error: " + the router's error text, the parse error above. Blocks;
// any worker thread.
CommandResult<ErpRoleReport> erp_role_analysis(AppState& state, const nlohmann::json& connection, const std::string& role,
                                               const OracleLaunch& launch = {});

}  // namespace vyr
