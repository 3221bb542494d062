/*
 * Condenses a discovered schema into text and asks the active AI provider for a role-specific
 * report. erp_role_analysis first checks the role against kRoles, then runs discover_erp_schema
 * for the default schema and renders it with schema_summary. It builds a system and a user message
 * with role_messages, sends them once through chat_with_provider, and turns the reply into an
 * ErpRoleReport with read_role_report. The role must be upper-cased before find_role and
 * role_messages see it, since both compare against the upper-case names.
 */
#include "connectors/erp/role_analysis.h"

#include <algorithm>
#include <string_view>
#include <utility>

#include "ai_brain/active_provider.h"
#include "ai_brain/chat_router.h"
#include "ai_brain/code_block.h"
#include "base/json_read.h"
#include "base/log.h"
#include "base/text.h"
#include "base/time.h"
#include "base/unicode.h"

namespace vyr {
namespace {

using nlohmann::json;
using nlohmann::ordered_json;

constexpr std::string_view kTarget = "vyr_desktop::erp_connector";
// These caps keep the prompt bounded: 50 table lines and 30 relationship lines. A parse error
// quotes at most 200 bytes of the reply.
constexpr std::size_t kTableLines = 50;
constexpr std::size_t kRelationshipLines = 30;
constexpr std::size_t kResponseShown = 200;

struct Role {
  std::string_view name;  // upper case
  std::string_view sentence;
};

// Each role's sentence goes into the system message, and its name is matched exactly against the
// upper-cased role.
constexpr Role kRoles[] = {
    {"DBA",
     "As a Database Administrator (DBA), analyze this schema focusing on: data integrity, indexing strategy, storage "
     "optimization, backup considerations, partitioning opportunities, and performance tuning."},
    {"FUNCTIONAL",
     "As a Functional Consultant, analyze this schema focusing on: business process flows, key modules (AP, AR, GL, PO, "
     "OM, INV), setup tables, transaction tables, reporting views, and module integrations."},
    {"DEVELOPER",
     "As a Developer, analyze this schema focusing on: API tables, interface tables, concurrent program tables, profile "
     "options, flexfields, value sets, and customization patterns."},
    {"SUPPORT",
     "As a Support Analyst, analyze this schema focusing on: troubleshooting tables, error logging, audit trails, session "
     "tracking, debug information, and common query patterns for issue resolution."},
};

const Role* find_role(std::string_view upper) {
  for (const Role& r : kRoles) {
    if (r.name == upper) return &r;
  }
  return nullptr;
}

// Joins with a comma and a space, e.g. {"A","B"} gives "A, B", and an empty list gives "".
std::string join(const std::vector<std::string>& items) {
  std::string out;
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i) out += ", ";
    out += items[i];
  }
  return out;
}

}  // namespace

void to_json(ordered_json& j, const ErpRoleReport& r) {
  j = ordered_json::object();
  j["role"] = r.role;
  j["erp_type"] = r.erp_type;
  j["summary"] = r.summary;
  j["relevant_tables"] = r.relevant_tables;
  j["recommendations"] = r.recommendations;
  j["risks"] = r.risks;
  j["generated_at"] = r.generated_at;
}

std::string schema_summary(const ErpSchema& schema) {
  std::string s = "ERP Type: " + schema.erp_type + "\nSchema: " + schema.schema_name +
                  "\nTotal Tables: " + std::to_string(schema.table_count) + "\n\nTables:\n";
  // With 60 tables, 50 lines are written, followed by "  ... and 10 more tables".
  const std::size_t shown = std::min(schema.tables.size(), kTableLines);
  for (std::size_t i = 0; i < shown; ++i) {
    const ErpTable& t = schema.tables[i];
    s += "  " + t.name + ": [";
    for (std::size_t k = 0; k < t.columns.size(); ++k) {
      const ErpColumn& c = t.columns[k];
      if (k) s += ", ";
      s += c.name + "(" + c.data_type + ")";
      // A column carries " (PK)" only when the primary-key pass of discovery marked it.
      if (c.is_primary_key) s += " (PK)";
    }
    s += "]";
    if (t.row_count) s += " (~" + std::to_string(*t.row_count) + " rows)";
    // A space is appended even when there is no comment, so a table line without one ends in "
    // \n".
    s += " " + t.comment.value_or("") + "\n";
  }
  if (schema.tables.size() > kTableLines) {
    s += "  ... and " + std::to_string(schema.tables.size() - kTableLines) + " more tables\n";
  }
  // The count covers all relationships, even though at most 30 lines follow.
  s += "\nRelationships (" + std::to_string(schema.relationships.size()) + "):\n";
  const std::size_t links = std::min(schema.relationships.size(), kRelationshipLines);
  for (std::size_t i = 0; i < links; ++i) {
    const ErpRelationship& r = schema.relationships[i];
    // A line reads like "FK_X.ORDERS(CUST_ID) -> CUSTOMERS(ID)": the constraint name is joined to
    // the source table by a dot.
    s += "  " + r.name + "." + r.source_table + "(" + join(r.source_columns) + ") -> " + r.target_table + "(" +
         join(r.target_columns) + ")\n";
  }
  return s;
}

std::vector<ChatMessage> role_messages(const std::string& role, const std::string& summary) {
  const Role* r = find_role(role);
  // A role not found in kRoles gives an empty sentence, so the system message then names no focus.
  const std::string sentence = r ? std::string(r->sentence) : std::string();
  std::string system = "You are an Oracle ERP expert AI. " + sentence + " Return your analysis in JSON format with these fields:\n";
  system += "- summary: A concise summary paragraph\n";
  system += "- relevant_tables: Array of table names most relevant to " + role + " role\n";
  system += "- recommendations: Array of actionable recommendations\n";
  system += "- risks: Array of potential risks or concerns\n";
  system += "Respond ONLY with the JSON object, no other text.";
  return {{"system", std::move(system)}, {"user", "Analyze this ERP schema for the " + role + " role:\n\n" + summary}};
}

CommandResult<ErpRoleReport> read_role_report(const std::string& role, const std::string& erp_type, const std::string& reply) {
  // The json-tagged block, else the first non-empty block of any tag, else the whole reply.
  const std::string chosen = extract_code_block(reply, "json").value_or(reply);
  Result<json> parsed = json_read::parse_json_text(chosen);
  if (!parsed) {
    return CommandError{"Failed to parse AI response as JSON: " + parsed.error() + ". Response was: " +
                        std::string(cut_utf8(chosen, kResponseShown))};
  }
  const json& value = parsed.value();
  ErpRoleReport report;
  report.role = role;
  report.erp_type = erp_type;
  // This default stays when the reply has no string summary; the three lists are read leniently by
  // lenient_string_list.
  report.summary = "Analysis unavailable";
  if (auto summary = json_read::lenient_member<std::string>(value, "summary")) report.summary = std::move(*summary);
  report.relevant_tables = json_read::lenient_string_list(value, "relevant_tables");
  report.recommendations = json_read::lenient_string_list(value, "recommendations");
  report.risks = json_read::lenient_string_list(value, "risks");
  report.generated_at = now_unix_ms();
  return report;
}

CommandResult<ErpRoleReport> erp_role_analysis(AppState& state, const json& connection, const std::string& role,
                                               const OracleLaunch& launch) {
  // Upper-casing lets "dba" and "Dba" both match "DBA", while the error quotes role as the caller
  // wrote it.
  const std::string upper = upper_full(role);
  if (!find_role(upper)) {
    return CommandError{"Invalid role '" + role + "'. Must be one of: DBA, Functional, Developer, Support"};
  }
  // No schema name means APPS, and any discovery error passes through unchanged.
  auto schema = discover_erp_schema(connection, std::nullopt, launch);
  if (!schema.ok()) return schema.error();
  const std::string summary = schema_summary(schema.value());

  // The provider is looked up only after discovery, so a missing provider is reported after the
  // database queries have already run.
  auto target = take_active_provider(state);
  if (!target.ok()) return target.error();
  const std::vector<ChatMessage> messages = role_messages(upper, summary);
  // This is a reference into the discovered schema and stays valid while schema lives in this
  // scope.
  const std::string& erp_type = schema.value().erp_type;
  log::info(kTarget, "erp_role_analysis: analyzing " + erp_type + " schema for role '" + upper + "'");
  AppResult<std::string> reply = chat_with_provider(target.value().provider, target.value().config, messages);
  if (!reply.ok()) return CommandError{"AI brain error: " + format_app_error(reply.error())};

  // The upper-cased role goes into the report, so a request for "dba" comes back as "DBA".
  auto report = read_role_report(upper, erp_type, reply.value());
  // A parse failure is returned as it is, without the success log line.
  if (!report.ok()) return report;
  log::info(kTarget, "erp_role_analysis: generated report for role '" + upper + "' (" +
                         std::to_string(report.value().relevant_tables.size()) + " tables, " +
                         std::to_string(report.value().recommendations.size()) + " recommendations)");
  return report;
}

}  // namespace vyr
