// ERP schema discovery against the fake sidecar answering the catalogue queries from a dictionary.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/text.h"
#include "base/time.h"
#include "tests/support/oracle_fixture.h"
#include "tests/support/log_capture.h"

namespace vyr {
namespace {

using nlohmann::json;
using test::FakeSidecar;
using test::OracleDesktop;

// The catalogue queries for schema S and table T, as they must be sent.
std::string tables_sql(const std::string& s) {
  // The connector must send this text byte for byte. The fake looks each query up as a key of the
  // dictionary, so any change in spacing, column order or quoting leaves the query without an
  // entry.
  return "SELECT table_name, owner, num_rows FROM all_tables WHERE owner = '" + s + "' ORDER BY table_name";
}
// One query goes out per readable table, with the name as the tables row gave it. The test expects
// these queries in the order the tables query listed the tables.
std::string columns_sql(const std::string& s, const std::string& t) {
  return "SELECT column_name, data_type, data_length, nullable FROM all_tab_columns WHERE owner = '" + s +
         "' AND table_name = '" + t + "' ORDER BY column_id";
}
// Rows come one per constraint column, ordered by position, so a composite key arrives as
// consecutive rows under one constraint name.
std::string foreign_sql(const std::string& s) {
  return "SELECT c.constraint_name, a.table_name, a.column_name, r.table_name AS r_table_name, r.column_name AS "
         "r_column_name FROM all_constraints c JOIN all_cons_columns a ON a.owner = c.owner AND a.constraint_name = "
         "c.constraint_name JOIN all_cons_columns r ON r.owner = c.r_owner AND r.constraint_name = c.r_constraint_name AND "
         "r.position = a.position WHERE c.constraint_type = 'R' AND c.owner = '" +
         s + "' ORDER BY c.constraint_name, a.position";
}
// This query has no ORDER BY. Its rows only flag columns, so their order does not change the
// expected answer.
std::string primary_sql(const std::string& s) {
  return "SELECT a.table_name, a.column_name FROM all_cons_columns a JOIN all_constraints c ON a.constraint_name = "
         "c.constraint_name AND a.owner = c.owner WHERE c.constraint_type = 'P' AND a.owner = '" +
         s + "'";
}

// Wraps the rows in the successful reply the fake sends back for a query.
json rows(json list) { return {{"reply", {{"success", true}, {"rows", std::move(list)}}}}; }

// Tables AP_INV, "", "BAD NAME", GL_X, FAILS (whose column query fails) and a row without a name; a
// composite foreign key, one more, and one with no names at all; primary keys, one of them stray.
json dictionary() {
  json d;
  // Owner and row count are not taken from the row as they stand. AP_INV's OWNER "OTHER" still
  // answers as APPS and 120 stays 120, but null and 2.5 both answer row_count null. The empty name
  // and the row without TABLE_NAME drop out silently, and "BAD NAME" drops out with a warning, so
  // table_count is 3.
  d[tables_sql("APPS")] = rows(json::parse(R"([
    {"TABLE_NAME":"AP_INV","OWNER":"OTHER","NUM_ROWS":120},
    {"TABLE_NAME":""},
    {"TABLE_NAME":"BAD NAME","NUM_ROWS":1},
    {"TABLE_NAME":"GL_X","NUM_ROWS":null},
    {"TABLE_NAME":"FAILS","NUM_ROWS":2.5},
    {"OWNER":"APPS"}])"));
  // NULLABLE "N" reads false, while "Y" and a missing member read true. DATA_LENGTH -1 answers
  // null.
  d[columns_sql("APPS", "AP_INV")] = rows(json::parse(R"([
    {"COLUMN_NAME":"ID","DATA_TYPE":"NUMBER","DATA_LENGTH":22,"NULLABLE":"N"},
    {"COLUMN_NAME":"VID","DATA_TYPE":"NUMBER","DATA_LENGTH":22,"NULLABLE":"Y"},
    {"COLUMN_NAME":"SITE","DATA_TYPE":"NUMBER","DATA_LENGTH":-1}])"));
  // A string NULLABLE reads nullable only when it is exactly "Y", so "y" and "" read not null,
  // while null and 1 read nullable. COLUMN_NAME 5 answers "", a missing DATA_TYPE answers "", and
  // 4294967296 (2^32) answers data_length null.
  d[columns_sql("APPS", "GL_X")] = rows(json::parse(R"([
    {"COLUMN_NAME":"A","NULLABLE":"y"},
    {"COLUMN_NAME":"B","NULLABLE":""},
    {"COLUMN_NAME":"C","NULLABLE":null},
    {"COLUMN_NAME":"D","NULLABLE":1},
    {"COLUMN_NAME":5,"DATA_TYPE":"DATE","DATA_LENGTH":4294967296}])"));
  // A failed column query does not fail discovery: FAILS stays in the answer with no columns.
  d[columns_sql("APPS", "FAILS")] = {{"exit", 1}, {"stderrHex", hex_lower("ORA-1")}};
  // Rows sharing a constraint name merge into one relationship whose tables come from the first
  // row. AP_FK's second row adds SITE to both column lists, and its IGNORED tables are dropped.
  // The last row has no names and a numeric column, yet it still yields a relationship made of
  // empty strings.
  d[foreign_sql("APPS")] = rows(json::parse(R"([
    {"CONSTRAINT_NAME":"AP_FK","TABLE_NAME":"AP_INV","COLUMN_NAME":"VID","R_TABLE_NAME":"AP_VEND","R_COLUMN_NAME":"ID"},
    {"CONSTRAINT_NAME":"AP_FK","TABLE_NAME":"IGNORED","COLUMN_NAME":"SITE","R_TABLE_NAME":"IGNORED","R_COLUMN_NAME":"SITE"},
    {"CONSTRAINT_NAME":"A_FK2","TABLE_NAME":"GL_X","COLUMN_NAME":"A","R_TABLE_NAME":"AP_INV","R_COLUMN_NAME":"ID"},
    {"TABLE_NAME":"T","COLUMN_NAME":5}])"));
  // Primary keys only flag columns already read. NOPE (no such table) and GL_X.Z (no such column)
  // change nothing and raise no error.
  d[primary_sql("APPS")] = rows(json::parse(R"([
    {"TABLE_NAME":"AP_INV","COLUMN_NAME":"ID"},
    {"TABLE_NAME":"NOPE","COLUMN_NAME":"X"},
    {"TABLE_NAME":"GL_X","COLUMN_NAME":"Z"}])"));
  return d;
}

const char* kSchema = R"({"erp_type":"oracle","schema_name":"APPS","table_count":3,"tables":[
 {"name":"AP_INV","owner":"APPS","row_count":120,"columns":[
  {"name":"ID","data_type":"NUMBER","data_length":22,"nullable":false,"is_primary_key":true,"comment":null},
  {"name":"VID","data_type":"NUMBER","data_length":22,"nullable":true,"is_primary_key":false,"comment":null},
  {"name":"SITE","data_type":"NUMBER","data_length":null,"nullable":true,"is_primary_key":false,"comment":null}],"comment":null},
 {"name":"GL_X","owner":"APPS","row_count":null,"columns":[
  {"name":"A","data_type":"","data_length":null,"nullable":false,"is_primary_key":false,"comment":null},
  {"name":"B","data_type":"","data_length":null,"nullable":false,"is_primary_key":false,"comment":null},
  {"name":"C","data_type":"","data_length":null,"nullable":true,"is_primary_key":false,"comment":null},
  {"name":"D","data_type":"","data_length":null,"nullable":true,"is_primary_key":false,"comment":null},
  {"name":"","data_type":"DATE","data_length":null,"nullable":true,"is_primary_key":false,"comment":null}],"comment":null},
 {"name":"FAILS","owner":"APPS","row_count":null,"columns":[],"comment":null}],
"relationships":[
 {"name":"AP_FK","source_table":"AP_INV","source_columns":["VID","SITE"],"target_table":"AP_VEND","target_columns":["ID","SITE"],"relationship_type":"foreign_key"},
 {"name":"A_FK2","source_table":"GL_X","source_columns":["A"],"target_table":"AP_INV","target_columns":["ID"],"relationship_type":"foreign_key"},
 {"name":"","source_table":"T","source_columns":[""],"target_table":"","target_columns":[""],"relationship_type":"foreign_key"}]})";

// An ordered JSON text without its discovered_at, for comparing whole answers.
std::string without_time(const std::string& text) {
  // ordered_json keeps member order, so comparing the dumps checks the order as well as the
  // values.
  auto j = nlohmann::ordered_json::parse(text);
  j.erase("discovered_at");
  return j.dump();
}

struct Discovery : OracleDesktop {
  // Discovery over dictionary d (written to a file the fake reads).
  Answer discover(const json& d, json schema = nullptr, json extra = json::object()) {
    // A fresh numbered file per call keeps the earlier dictionaries of the same fixture intact.
    const auto file = path() / ("dictionary" + std::to_string(++files) + ".json");
    test::write_file(file, d.dump());
    json connection = FakeSidecar::steer({{"dictionary", file.string()}});
    // Members of extra override steering members of the same name; the tests use this to add
    // erpType or erp_type.
    connection.update(extra);
    json args = {{"connection", connection}};
    // With no schemaName, discovery queries APPS, as the expected SQL of the first test shows.
    if (!schema.is_null()) args["schemaName"] = schema;
    return call("erp_discover_schema", args);
  }
  std::vector<std::string> sql() const {
    std::vector<std::string> out;
    for (const auto& r : requests()) out.push_back(json::parse(r)["sql"]);
    return out;
  }
  int files = 0;
};

TEST(ErpDiscovery, ReadsTheWholeSchemaAndSkipsOneBadName) {
  Discovery d;
  test::LogCapture log;
  // discovered_at must be at least this millisecond time, which is taken before the call starts.
  const auto before = now_unix_ms();
  const Answer a = d.discover(dictionary());
  ASSERT_TRUE(a.ok) << a.text;
  EXPECT_EQ(without_time(a.text), nlohmann::ordered_json::parse(kSchema).dump());
  EXPECT_GE(json::parse(a.text)["discovered_at"].get<std::uint64_t>(), before);
  // The order is the tables query, then one column query per readable table in listed order, then
  // foreign keys, then primary keys: six runs. BAD NAME, "" and the nameless row get no column
  // query.
  EXPECT_EQ(d.sql(), (std::vector<std::string>{tables_sql("APPS"), columns_sql("APPS", "AP_INV"), columns_sql("APPS", "GL_X"),
                                               columns_sql("APPS", "FAILS"), foreign_sql("APPS"), primary_sql("APPS")}));
  // Every catalogue query goes out read-only, the column queries included.
  for (const auto& r : d.requests()) EXPECT_EQ(json::parse(r)["readOnly"], true);
  // The empty name and the nameless row leave no log line; only the bad identifier warns.
  EXPECT_EQ(log.messages(), std::vector<std::string>{"WARN vyr_desktop::erp_connector: erp_discover_schema: skipping a "
                                                     "table whose name is no plain SQL identifier table=\"BAD NAME\""});
}

TEST(ErpDiscovery, TypeAndSchemaAreCheckedBeforeAnyQuery) {
  struct Case {
    json extra;    // merged into the connection
    json schema;   // schemaName; null: absent
    std::string error;
  };
  // The type is lower-cased in the unsupported message, so MySQL becomes mysql. The schema is
  // upper-cased before it is checked, so "my-schema" is refused as MY-SCHEMA and é shows as É.
  const Case cases[] = {
      {{{"erpType", "SAP"}}, nullptr, "Schema discovery for SAP is not yet implemented. Only Oracle EBS is supported."},
      {{{"erpType", "Dynamics"}}, nullptr, "Schema discovery for Dynamics is not yet implemented. Only Oracle EBS is supported."},
      {{{"erp_type", "MySQL"}}, nullptr, "Unsupported ERP type: mysql"},
      {json::object(), "my-schema", "Invalid SQL identifier: MY-SCHEMA"},
      {json::object(), "my-sch\u00E9ma", "Invalid SQL identifier: MY-SCH\u00C9MA"},
      {json::object(), "", "Invalid SQL identifier: "},
  };
  for (const Case& c : cases) {
    Discovery d;
    const Answer a = d.discover(dictionary(), c.schema, c.extra);
    EXPECT_EQ(a.text, c.error);
    // Every refusal comes before the first catalogue query.
    EXPECT_TRUE(d.requests().empty()) << c.error;
  }
  // Any other type member, or none, reads as oracle; a schema name is upper-cased in full.
  for (const json& extra : {json{{"erpType", 5}, {"erp_type", "oracle"}}, json{{"erpType", "ORACLE"}}}) {
    Discovery d;
    EXPECT_TRUE(d.discover(dictionary(), nullptr, extra).ok) << extra;
  }
  Discovery d;
  json renamed;
  // ß upper-cases to SS, so "straße" queries STRASSE. With no tables there are no column queries,
  // so only these three entries are needed.
  renamed[tables_sql("STRASSE")] = rows(json::array());
  renamed[foreign_sql("STRASSE")] = rows(json::array());
  renamed[primary_sql("STRASSE")] = rows(json::array());
  const Answer a = d.discover(renamed, "stra\u00DFe");
  ASSERT_TRUE(a.ok) << a.text;
  EXPECT_EQ(json::parse(a.text)["schema_name"], "STRASSE");
  OracleDesktop plain;
  // With a null connection the fake echoes the request as a single RAW row. That row has no
  // TABLE_NAME, so discovery succeeds with no tables.
  EXPECT_TRUE(plain.call("erp_discover_schema", {{"connection", nullptr}}).ok);  // the echo has no tables
}

TEST(ErpDiscovery, FailuresOfTheQueries) {
  struct Case {
    const char* name;
    std::string sql;   // the query whose answer is replaced
    json answer;
    std::string error;  // empty: discovery succeeds
    std::size_t runs;
  };
  // A failed tables query ends discovery. The stderr text follows the prefix, an exit with empty
  // stderr leaves nothing after it, and an unsuccessful reply without an error reads "unknown
  // error". Unparsable output on a column query aborts everything after three runs, unlike the
  // failed exit of FAILS. A failed foreign key query only empties the relationships, and all six
  // runs still happen.
  const Case cases[] = {
      {"tables with error", tables_sql("APPS"), {{"exit", 1}, {"stderrHex", hex_lower("ORA-1")}}, "Schema discovery failed: ORA-1", 1},
      {"tables silent", tables_sql("APPS"), {{"exit", 1}}, "Schema discovery failed: ", 1},
      {"tables without error", tables_sql("APPS"), {{"reply", {{"success", false}}}}, "Schema discovery failed: unknown error", 1},
      {"garbage on a column query", columns_sql("APPS", "GL_X"), {{"stdoutHex", hex_lower("zz")}},
       "Invalid sidecar output: expected value at line 1 column 1", 3},
      {"foreign keys fail", foreign_sql("APPS"), {{"exit", 1}}, "", 6},
  };
  for (const Case& c : cases) {
    Discovery d;
    json dict = dictionary();
    dict[c.sql] = c.answer;
    const Answer a = d.discover(dict);
    EXPECT_EQ(d.requests().size(), c.runs) << c.name;
    if (!c.error.empty()) {
      EXPECT_EQ(a.text, c.error) << c.name;
      continue;
    }
    ASSERT_TRUE(a.ok) << c.name << ": " << a.text;
    const json schema = json::parse(a.text);
    EXPECT_EQ(schema["relationships"], json::array());
    // AP_INV.ID is still flagged, so the primary key query ran after the foreign key query failed.
    EXPECT_EQ(schema["tables"][0]["columns"][0]["is_primary_key"], true);  // the primary keys still ran
  }
}

}  // namespace
}  // namespace vyr
