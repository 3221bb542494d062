/*
 * Turns ERP requests into Oracle sidecar work and builds the records the commands answer.
 * erp_connect maps a lower-cased type word to a default port, tests Oracle through
 * test_oracle_connection and answers the other known types without any run. discover_erp_schema
 * issues read-only data dictionary queries through run_oracle_query and builds ErpTable records
 * from the table and column rows. It then folds foreign-key rows into ErpRelationship groups and
 * flags primary-key columns on the tables already collected, so the primary-key pass must come
 * after the tables are read. The to_json overloads fix each record's member order.
 */
#include "connectors/erp/erp_schema.h"

#include <limits>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "base/json_read.h"
#include "base/json_write.h"
#include "base/log.h"
#include "base/time.h"
#include "base/unicode.h"
#include "connectors/oracle/oracle_tables.h"

namespace vyr {
namespace {

using nlohmann::json;
using nlohmann::ordered_json;

constexpr std::string_view kTarget = "vyr_desktop::erp_connector";

// One known ERP type: its lower-case word and the port used when the caller gives none.
struct ErpType {
  std::string_view word;
  std::uint16_t port;
};
constexpr ErpType kErpTypes[] = {{"oracle", 1521}, {"sap", 3300}, {"tally", 9000}, {"dynamics", 1433}};

// Matches exactly, so callers must lower-case first: "Oracle" finds nothing, while "oracle" finds
// port 1521.
const ErpType* find_erp_type(std::string_view lower) {
  for (const ErpType& t : kErpTypes) {
    if (t.word == lower) return &t;
  }
  return nullptr;
}

// A member of a row that is a string, else "".
std::string text_member(const json& row, std::string_view key) {
  return json_read::lenient_member<std::string>(row, key).value_or("");
}

ErpColumn read_column(const json& row) {
  ErpColumn c;
  c.name = text_member(row, "COLUMN_NAME");
  c.data_type = text_member(row, "DATA_TYPE");
  // A length above the uint32 range is left absent rather than cut. For example, 5000000000 leaves
  // data_length empty, which serializes as null.
  if (const auto length = json_read::lenient_member<std::uint64_t>(row, "DATA_LENGTH");
      length && *length <= std::numeric_limits<std::uint32_t>::max()) {
    c.data_length = static_cast<std::uint32_t>(*length);
  }
  const auto nullable = json_read::lenient_member<std::string>(row, "NULLABLE");
  // Only a present NULLABLE other than "Y" marks the column not null: "N" gives false, and a
  // missing member gives true.
  c.nullable = !nullable || *nullable == "Y";
  return c;
}

// The ERP type a connection value names: its "erpType" string, else its "erp_type" string, else
// "oracle".
std::string erp_type_of(const json& connection) {
  for (const char* key : {"erpType", "erp_type"}) {
    if (auto type = json_read::lenient_member<std::string>(connection, key)) return std::move(*type);
  }
  return "oracle";
}

// Groups the foreign-key rows (a JSON array) by constraint name, in the order each constraint first
// appears.
std::vector<ErpRelationship> group_foreign_keys(const json& rows) {
  std::vector<ErpRelationship> groups;
  std::unordered_map<std::string, std::size_t> index;
  for (const json& row : rows) {
    std::string name = text_member(row, "CONSTRAINT_NAME");
    // try_emplace stores the index the new group is about to take, so a constraint seen again
    // finds its existing group. For example, rows FK_A, FK_A, FK_B give two groups, holding two
    // column pairs and one.
    const auto [it, fresh] = index.try_emplace(name, groups.size());
    if (fresh) {
      ErpRelationship r;
      r.name = std::move(name);
      r.source_table = text_member(row, "TABLE_NAME");
      r.target_table = text_member(row, "R_TABLE_NAME");
      groups.push_back(std::move(r));
    }
    ErpRelationship& r = groups[it->second];
    // Both column lists grow together, so source_columns[i] and target_columns[i] stay paired in
    // the order the rows came.
    r.source_columns.push_back(text_member(row, "COLUMN_NAME"));
    r.target_columns.push_back(text_member(row, "R_COLUMN_NAME"));
  }
  return groups;
}

// Marks the first column of the first table whose names equal a primary-key row's (rows: a JSON
// array) exactly.
void mark_primary_keys(std::vector<ErpTable>& tables, const json& rows) {
  for (const json& row : rows) {
    const std::string table = text_member(row, "TABLE_NAME");
    const std::string column = text_member(row, "COLUMN_NAME");
    for (ErpTable& t : tables) {
      // Only the first table with that name is examined; the outer break stops after it whether or
      // not a column matched.
      if (t.name != table) continue;
      for (ErpColumn& c : t.columns) {
        if (c.name == column) {
          c.is_primary_key = true;
          break;
        }
      }
      break;
    }
  }
}

}  // namespace

void to_json(ordered_json& j, const ErpConnection& c) {
  j = ordered_json::object();
  j["erp_type"] = c.erp_type;
  j["label"] = c.label;
  // The link is serialized to its own object and its members are moved in one by one. This puts
  // host, port, service, user, connected and version at the top level, after erp_type and label.
  ordered_json link = c.link;
  for (auto& [key, value] : link.items()) j[key] = std::move(value);
  j["extra"] = or_null<ordered_json>(c.extra);
}

void to_json(ordered_json& j, const ErpColumn& c) {
  j = ordered_json::object();
  j["name"] = c.name;
  j["data_type"] = c.data_type;
  j["data_length"] = or_null<ordered_json>(c.data_length);
  j["nullable"] = c.nullable;
  j["is_primary_key"] = c.is_primary_key;
  j["comment"] = or_null<ordered_json>(c.comment);
}

void to_json(ordered_json& j, const ErpTable& t) {
  j = ordered_json::object();
  j["name"] = t.name;
  j["owner"] = t.owner;
  j["row_count"] = or_null<ordered_json>(t.row_count);
  j["columns"] = t.columns;
  j["comment"] = or_null<ordered_json>(t.comment);
}

void to_json(ordered_json& j, const ErpRelationship& r) {
  j = ordered_json::object();
  j["name"] = r.name;
  j["source_table"] = r.source_table;
  j["source_columns"] = r.source_columns;
  j["target_table"] = r.target_table;
  j["target_columns"] = r.target_columns;
  j["relationship_type"] = r.relationship_type;
}

void to_json(ordered_json& j, const ErpSchema& s) {
  j = ordered_json::object();
  j["erp_type"] = s.erp_type;
  j["schema_name"] = s.schema_name;
  j["table_count"] = s.table_count;
  j["tables"] = s.tables;
  j["relationships"] = s.relationships;
  j["discovered_at"] = s.discovered_at;
}

CommandResult<ErpConnection> erp_connect(const std::string& erp_type, const std::string& host,
                                         std::optional<std::uint16_t> port, const std::string& service,
                                         const std::string& user, const std::string& password,
                                         const std::optional<std::string>& label, const OracleLaunch& launch) {
  // Types compare lower-cased, so "SAP" and "sap" both resolve; the error text quotes erp_type as
  // passed.
  const std::string lower = lower_full(erp_type);
  const ErpType* type = find_erp_type(lower);
  if (!type) return CommandError{"Unsupported ERP type: " + erp_type};
  // An absent port takes the type's default: "dynamics" with none gives 1433 and an address such
  // as "app@erp1:1433".
  const std::uint16_t resolved = port.value_or(type->port);
  const std::string address = user + "@" + host + ":" + std::to_string(resolved);

  ErpConnection c;
  c.label = label.value_or(address);
  // The link is filled before any test so every answer carries host, port, service and user; for
  // Oracle it is then replaced by the test's record.
  c.link = OracleConnectionInfo{.host = host, .port = resolved, .service = service, .user = user};
  if (type->word == "oracle") {
    log::info(kTarget, "erp_connect: routing to Oracle sidecar for " + address);
    auto test = test_oracle_connection(host, resolved, service, user, password, launch);
    // Only a runner failure becomes an error here; a test that ran and reports connected false
    // comes back inside the answer.
    if (!test.ok()) return test.error();
    c.erp_type = "oracle";
    c.link = std::move(test.value());
    return c;
  }
  log::info(kTarget, "erp_connect: " + erp_type + " connection requested \u2014 returning placeholder (not yet implemented)");
  // This branch keeps the caller's letter case in erp_type, while the Oracle branch always stores
  // "oracle".
  c.erp_type = erp_type;
  ordered_json extra = ordered_json::object();
  extra["message"] = "This ERP system type is not yet implemented. Oracle EBS support is available.";
  extra["status"] = "placeholder";
  c.extra = std::move(extra);
  return c;
}

CommandResult<ErpSchema> discover_erp_schema(const json& connection, const std::optional<std::string>& schema_name,
                                             const OracleLaunch& launch) {
  const std::string type = erp_type_of(connection);
  const std::string lower = lower_full(type);
  if (lower == "sap" || lower == "tally" || lower == "dynamics") {
    return CommandError{"Schema discovery for " + type + " is not yet implemented. Only Oracle EBS is supported."};
  }
  // Unknown types are refused before any sidecar run, and the error text uses the lower-cased
  // type.
  if (lower != "oracle") return CommandError{"Unsupported ERP type: " + lower};

  ErpSchema schema;
  // Upper-casing comes before the identifier check, and the checked name is the only text placed
  // between the quotes of owner, e.g. "apps" becomes 'APPS'.
  schema.schema_name = upper_full(schema_name.value_or("APPS"));
  if (auto refused = check_sql_identifier(schema.schema_name)) return *refused;
  schema.discovered_at = now_unix_ms();
  const std::string owner = "'" + schema.schema_name + "'";
  // Every query runs read-only, so each one must start with SELECT or WITH to pass the runner's
  // guard.
  const auto query = [&](const std::string& sql) { return run_oracle_query(sql, connection, true, launch); };

  auto tables = query("SELECT table_name, owner, num_rows FROM all_tables WHERE owner = " + owner + " ORDER BY table_name");
  if (!tables.ok()) return tables.error();
  // Only a failure of the table query stops discovery; a failed column, foreign-key or primary-key
  // query just leaves that part empty.
  if (!tables.value().success) {
    return CommandError{"Schema discovery failed: " + tables.value().error.value_or("unknown error")};
  }
  // values() answers an empty array for rows text that is not a JSON array, which yields a schema
  // with no tables.
  for (const json& row : tables.value().rows.values()) {
    std::string name = text_member(row, "TABLE_NAME");
    // A row whose TABLE_NAME is missing or not a string reads as "" and is dropped.
    if (name.empty()) continue;
    if (check_sql_identifier(name)) {
      // One odd name (a quoted identifier) must not hide the rest of the schema.
      log::warn(kTarget, "erp_discover_schema: skipping a table whose name is no plain SQL identifier",
                {log::str("table", name)});
      continue;
    }
    ErpTable table;
    table.owner = schema.schema_name;
    table.row_count = json_read::lenient_member<std::uint64_t>(row, "NUM_ROWS");
    // Each kept table costs one sidecar run, so a schema of N tables takes N + 3 runs in all.
    auto columns = query("SELECT column_name, data_type, data_length, nullable FROM all_tab_columns WHERE owner = " + owner +
                         " AND table_name = '" + name + "' ORDER BY column_id");
    if (!columns.ok()) return columns.error();
    if (columns.value().success) {
      for (const json& c : columns.value().rows.values()) table.columns.push_back(read_column(c));
    }
    table.name = std::move(name);
    schema.tables.push_back(std::move(table));
  }

  auto foreign = query(
      "SELECT c.constraint_name, a.table_name, a.column_name, r.table_name AS r_table_name, r.column_name AS "
      "r_column_name FROM all_constraints c JOIN all_cons_columns a ON a.owner = c.owner AND a.constraint_name = "
      "c.constraint_name JOIN all_cons_columns r ON r.owner = c.r_owner AND r.constraint_name = c.r_constraint_name "
      "AND r.position = a.position WHERE c.constraint_type = 'R' AND c.owner = " +
      owner + " ORDER BY c.constraint_name, a.position");
  if (!foreign.ok()) return foreign.error();
  // Ordering by constraint name and then position keeps each group's column pairs in key position
  // order.
  if (foreign.value().success) schema.relationships = group_foreign_keys(foreign.value().rows.values());

  auto primary = query(
      "SELECT a.table_name, a.column_name FROM all_cons_columns a JOIN all_constraints c ON a.constraint_name = "
      "c.constraint_name AND a.owner = c.owner WHERE c.constraint_type = 'P' AND a.owner = " +
      owner);
  if (!primary.ok()) return primary.error();
  // Runs after all tables are collected, since it only flags columns already read; a key on a
  // skipped table marks nothing.
  if (primary.value().success) mark_primary_keys(schema.tables, primary.value().rows.values());

  // Counts only the tables kept, so skipped rows are not included.
  schema.table_count = schema.tables.size();
  return schema;
}

}  // namespace vyr
