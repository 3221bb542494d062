/*
 * Holds the Oracle table commands and the identifier check that runs before a name is quoted into
 * SQL. Each command makes one read-only runner call and maps a failed result through
 * failed_query_error.
 */
#include "connectors/oracle/oracle_tables.h"

#include <utility>

#include "base/json_read.h"
#include "base/unicode.h"

namespace vyr {

using nlohmann::json;
using nlohmann::ordered_json;

std::optional<CommandError> check_sql_identifier(const std::string& name) {
  // Bytes are compared as unsigned char, so every byte of a multi-byte UTF-8 character, 0x80 and
  // up, is refused.
  const auto allowed = [](unsigned char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '$' || c == '#';
  };
  // ok starts false for an empty name, and once false it stays false for the rest of the loop.
  bool ok = !name.empty();
  for (const char c : name) ok = ok && allowed(static_cast<unsigned char>(c));
  if (ok) return std::nullopt;
  return CommandError{"Invalid SQL identifier: " + name};
}

CommandError failed_query_error(const OracleQueryResult& result) {
  if (!result.error || result.error->empty()) return CommandError{"unknown error"};
  return CommandError{*result.error};
}

CommandResult<std::vector<std::string>> list_oracle_tables(const json& connection, const OracleLaunch& launch) {
  auto run = run_oracle_query("SELECT table_name FROM user_tables ORDER BY table_name", connection, true, launch);
  if (!run.ok()) return run.error();
  if (!run.value().success) return failed_query_error(run.value());
  std::vector<std::string> names;
  for (const json& row : run.value().rows.values()) {
    // Rows without a string TABLE_NAME are dropped rather than failing the command.
    if (auto name = json_read::lenient_member<std::string>(row, "TABLE_NAME")) names.push_back(std::move(*name));
  }
  return names;
}

CommandResult<JsonText> describe_oracle_table(const std::string& table_name, const json& connection,
                                              const OracleLaunch& launch) {
  if (auto refused = check_sql_identifier(table_name)) return *refused;
  const std::string sql =
      "SELECT column_name, data_type, data_length, nullable FROM user_tab_columns WHERE table_name = '" +
      upper_full(table_name) + "' ORDER BY column_id";
  auto run = run_oracle_query(sql, connection, true, launch);
  if (!run.ok()) return run.error();
  const OracleQueryResult& result = run.value();
  if (!result.success) return failed_query_error(result);
  // The rows text is spliced in as the sidecar sent it, and the name goes through dump so its
  // quotes and escapes form valid JSON.
  return JsonText{R"({"columns":)" + result.rows.json_text + R"(,"count":)" + std::to_string(result.row_count) +
                  R"(,"table_name":)" + ordered_json(table_name).dump() + "}"};
}

}  // namespace vyr
