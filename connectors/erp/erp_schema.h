// ERP connection and schema discovery: erp_connect tests an Oracle EBS connection (other known ERP
// types answer a placeholder), discover_erp_schema reads an Oracle schema's tables, columns and keys
// from the data dictionary, one sidecar run per catalogue query.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "connectors/oracle/query_runner.h"
#include "ipc/command_result.h"

namespace vyr {

// Records in declaration order, their order in the JSON form; absent optionals are null.

// The answer of erp_connect: the Oracle connection record between its type and label and its extra
// (in the JSON form too, its members in place); the password is never part of it.
struct ErpConnection {
  std::string erp_type;
  std::string label;
  OracleConnectionInfo link;
  std::optional<nlohmann::ordered_json> extra;
};

struct ErpColumn {
  std::string name;
  std::string data_type;
  std::optional<std::uint32_t> data_length;
  bool nullable = true;
  bool is_primary_key = false;
  std::optional<std::string> comment;
};

struct ErpTable {
  std::string name;
  std::string owner;
  std::optional<std::uint64_t> row_count;
  std::vector<ErpColumn> columns;
  std::optional<std::string> comment;
};

// One foreign key: source_columns[i] references target_columns[i].
struct ErpRelationship {
  std::string name;
  std::string source_table;
  std::vector<std::string> source_columns;
  std::string target_table;
  std::vector<std::string> target_columns;
  std::string relationship_type = "foreign_key";
};

struct ErpSchema {
  std::string erp_type = "oracle";
  std::string schema_name;
  std::uint64_t table_count = 0;
  std::vector<ErpTable> tables;
  std::vector<ErpRelationship> relationships;  // in the order their first rows came
  std::uint64_t discovered_at = 0;              // Unix milliseconds
};

void to_json(nlohmann::ordered_json& j, const ErpConnection& c);
void to_json(nlohmann::ordered_json& j, const ErpColumn& c);
void to_json(nlohmann::ordered_json& j, const ErpTable& t);
void to_json(nlohmann::ordered_json& j, const ErpRelationship& r);
void to_json(nlohmann::ordered_json& j, const ErpSchema& s);

// Connects to an ERP system of type erp_type (compared lower-cased: oracle, sap, tally, dynamics;
// else "Unsupported ERP type: " + erp_type as passed). Port none gives the type's default (1521,
// 3300, 9000, 1433); label none gives "user@host:port". Oracle logs where it routes and answers the
// sidecar's connection test (its errors unchanged; connected false is an answer). The others log
// and answer a placeholder without starting anything. Blocks; any thread.
CommandResult<ErpConnection> erp_connect(const std::string& erp_type, const std::string& host,
                                         std::optional<std::uint16_t> port, const std::string& service,
                                         const std::string& user, const std::string& password,
                                         const std::optional<std::string>& label, const OracleLaunch& launch = {});

// Reads schema_name (none: APPS; upper-cased, then it must pass check_sql_identifier) of the
// Oracle database that connection reaches: the table query, one column query per table, the
// foreign-key query and the primary-key query, in that order, each a read-only sidecar run with
// the connection unchanged. The ERP type is read from the connection's "erpType", else "erp_type",
// else oracle; other known types and unknown ones are refused before any query. A runner error in
// any query stops discovery with its text; a failed table query is "Schema discovery failed: " +
// its error (or "unknown error"); failed column, foreign-key or primary-key queries leave those
// parts empty. A table whose name fails the identifier check is skipped with a warning. Blocks;
// any thread.
CommandResult<ErpSchema> discover_erp_schema(const nlohmann::json& connection, const std::optional<std::string>& schema_name,
                                             const OracleLaunch& launch = {});

}  // namespace vyr
