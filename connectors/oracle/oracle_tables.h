// The Oracle table bodies (oracle_list_tables, oracle_describe_table) and the identifier check that
// guards every name pasted into connector SQL.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "connectors/oracle/query_runner.h"
#include "ipc/command_result.h"

namespace vyr {

// Accepts a non-empty name whose every byte is an ASCII letter, an ASCII digit, '_', '$' or '#'
// (so no quote, blank, dot, line feed or non-ASCII character); else the error "Invalid SQL
// identifier: " + name as passed. Pure.
std::optional<CommandError> check_sql_identifier(const std::string& name);

// The answer of a runner result that did not succeed: its error text, or "unknown error" when it
// has none or an empty one.
CommandError failed_query_error(const OracleQueryResult& result);

// The tables of the connected user ("SELECT table_name FROM user_tables ORDER BY table_name",
// read-only): the string TABLE_NAME of each row that is an object, in order. A runner error, or a
// result without success, is the error (failed_query_error). Blocks; any thread.
CommandResult<std::vector<std::string>> list_oracle_tables(const nlohmann::json& connection, const OracleLaunch& launch = {});

// The columns of one table of the connected user, as JSON text: {"columns": the rows as the sidecar
// sent them, "count": row_count, "table_name": name as passed}. The name must pass
// check_sql_identifier (no run otherwise) and is upper-cased into the query. Failures as in
// list_oracle_tables. Blocks; any thread.
CommandResult<JsonText> describe_oracle_table(const std::string& table_name, const nlohmann::json& connection,
                                              const OracleLaunch& launch = {});

}  // namespace vyr
