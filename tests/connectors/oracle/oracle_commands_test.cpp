// The Oracle database commands and erp_connect, called as the page calls them, against the fake
// sidecar.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/text.h"
#include "connectors/oracle/oracle_tables.h"
#include "tests/support/oracle_fixture.h"
#include "tests/support/log_capture.h"

namespace vyr {
namespace {

using nlohmann::json;
using test::FakeSidecar;
using test::OracleDesktop;

// The SQL of the one request the fake received last.
std::string last_sql(const OracleDesktop& d) { return json::parse(d.requests().back())["sql"]; }

// Accepted names give an empty result, and both a leading digit and lower case pass.
TEST(SqlIdentifier, OnlyAsciiLettersDigitsAndUnderscoreDollarHash) {
  for (const std::string name : {"A$#_1", "1ABC", "a"}) EXPECT_FALSE(check_sql_identifier(name)) << name;
  // The NUL case is built with an explicit length so the byte stays in the string. A trailing
  // newline, non-ASCII letters and the empty name are refused too.
  for (const std::string& name : std::vector<std::string>{"", "a b", "a'b", "a.b", "a-b", "abc\n", "\u00E4", std::string("a\0b", 3)}) {
    const auto refused = check_sql_identifier(name);
    ASSERT_TRUE(refused) << debug_quote(name);
    // The message repeats the name as given, without upper-casing.
    EXPECT_EQ(refused->message, "Invalid SQL identifier: " + name);
  }
}

TEST(OracleDescribeTable, ChecksTheNameThenQueriesItUpperCased) {
  OracleDesktop d;
  // Each name is refused before the connection is looked at, so none of these calls reaches the
  // sidecar.
  for (const std::string name : {"", "a b", "a'b", "abc\n"}) {
    const Answer a = d.call("oracle_describe_table", {{"tableName", name}, {"connection", nullptr}});
    EXPECT_EQ(a.text, "Invalid SQL identifier: " + name);
  }
  EXPECT_TRUE(d.requests().empty());

  // The rows as the sidecar sent them: their keys in the select order.
  const std::string columns = R"([{"COLUMN_NAME":"ID","DATA_TYPE":"NUMBER","DATA_LENGTH":22,"NULLABLE":"N"}])";
  const std::string reply = R"({"success":true,"rows":)" + columns + R"(,"rowCount":1})";
  const Answer a = d.call("oracle_describe_table",
                          {{"tableName", "ap_inv"}, {"connection", FakeSidecar::steer({{"stdoutHex", hex_lower(reply)}})}});
  ASSERT_TRUE(a.ok) << a.text;
  // The answer keeps the table name as given while the query uses it upper-cased, and the rows
  // keep the sidecar's member order.
  EXPECT_EQ(a.text, R"({"columns":)" + columns + R"(,"count":1,"table_name":"ap_inv"})");
  // Unlike discovery, describe reads user_tab_columns and filters on no owner.
  EXPECT_EQ(last_sql(d),
            "SELECT column_name, data_type, data_length, nullable FROM user_tab_columns WHERE table_name = 'AP_INV' ORDER BY "
            "column_id");
}

TEST(OracleListTables, NamesInOrderAndFailedQueriesAreErrors) {
  OracleDesktop d;
  // Only object rows with a string TABLE_NAME count, in the order the sidecar sent them. The 5,
  // the row without TABLE_NAME and the bare string are skipped.
  const json rows = json::array({{{"TABLE_NAME", "B"}}, {{"TABLE_NAME", 5}}, {{"OTHER", "x"}}, "A", {{"TABLE_NAME", "A"}}});
  Answer a = d.call("oracle_list_tables", {{"connection", FakeSidecar::steer({{"reply", {{"success", true}, {"rows", rows}}}})}});
  EXPECT_EQ(a.text, R"(["B","A"])");
  EXPECT_EQ(last_sql(d), "SELECT table_name FROM user_tables ORDER BY table_name");
  EXPECT_EQ(json::parse(d.requests().back())["readOnly"], true);

  // A query that did not succeed is an error for both commands (never an empty answer).
  struct Case {
    json steering;
    std::string error;
  };
  // An exit without stderr and a reply that is no object both read "unknown error"; otherwise the
  // sidecar's own text is the error.
  const Case cases[] = {
      {{{"exit", 1}, {"stderrHex", hex_lower("ORA-942")}}, "ORA-942"},
      {{{"exit", 1}}, "unknown error"},
      {{{"reply", json::array()}}, "unknown error"},
      {{{"reply", {{"success", false}, {"error", "ORA-1017"}}}}, "ORA-1017"},
  };
  for (const Case& c : cases) {
    const json connection = FakeSidecar::steer(c.steering);
    a = d.call("oracle_list_tables", {{"connection", connection}});
    EXPECT_FALSE(a.ok);
    EXPECT_EQ(a.text, c.error) << c.steering;
    // The same steering fails describe with the same text.
    a = d.call("oracle_describe_table", {{"tableName", "T"}, {"connection", connection}});
    EXPECT_FALSE(a.ok);
    EXPECT_EQ(a.text, c.error) << c.steering;
  }
  // A runner error passes unchanged.
  a = d.call("oracle_list_tables", {{"connection", FakeSidecar::steer({{"stdoutHex", ""}})}});
  // Empty standard output is a runner error, reported with its parser message.
  EXPECT_EQ(a.text, "Invalid sidecar output: EOF while parsing a value at line 1 column 1");
}

TEST(OracleCommands, ConnectionIsRequiredButMayBeNull) {
  OracleDesktop d;
  Answer a = d.call("oracle_list_tables", json::object());
  // A missing connection key fails the argument check and starts no sidecar.
  EXPECT_EQ(a.text,
            "invalid args `connection` for command `oracle_list_tables`: command oracle_list_tables missing required key "
            "connection");
  EXPECT_TRUE(d.requests().empty());
  a = d.call("oracle_list_tables", {{"connection", nullptr}});
  ASSERT_TRUE(a.ok) << a.text;
  // A null connection is forwarded as null.
  EXPECT_EQ(json::parse(d.requests().back())["connection"], nullptr);
}

TEST(ErpConnect, OracleIsTestedTheOthersArePlaceholders) {
  struct Case {
    json args;
    std::string answer;  // or the error
    bool ok;
    std::size_t runs;    // sidecar runs so far
  };
  const std::string placeholder =
      R"({"message":"This ERP system type is not yet implemented. Oracle EBS support is available.","status":"placeholder"})";
  // This is used as the host: the fake reads steering from a JSON host, so it answers connected
  // with version 19c, and the label and host repeat this text.
  const json connected = {{"reply", {{"connected", true}, {"version", "19c"}}}};
  nlohmann::ordered_json oracle_answer;
  oracle_answer["erp_type"] = "oracle";
  oracle_answer["label"] = "u@" + connected.dump() + ":1521";
  oracle_answer["host"] = connected.dump();
  oracle_answer["port"] = 1521;
  oracle_answer["service"] = "s";
  oracle_answer["user"] = "u";
  oracle_answer["connected"] = true;
  oracle_answer["version"] = "19c";
  oracle_answer["extra"] = nullptr;
  // "Oracle" goes to the sidecar and is answered as erp_type "oracle". The other known types
  // answer a placeholder: SAP gets its default port 3300, and tally gets 9000 even when the port
  // is null. When a port or a label is given, even an empty label, it is kept. An unknown type is
  // refused with its name as given.
  const Case cases[] = {
      {{{"erpType", "Oracle"}, {"host", connected.dump()}}, oracle_answer.dump(), true, 1},
      {{{"erpType", "SAP"}, {"host", "h"}},
       R"({"erp_type":"SAP","label":"u@h:3300","host":"h","port":3300,"service":"s","user":"u","connected":false,"version":null,"extra":)" +
           placeholder + "}",
       true, 1},
      {{{"erpType", "tally"}, {"host", "h"}, {"port", nullptr}},
       R"({"erp_type":"tally","label":"u@h:9000","host":"h","port":9000,"service":"s","user":"u","connected":false,"version":null,"extra":)" +
           placeholder + "}",
       true, 1},
      {{{"erpType", "dynamics"}, {"host", "h"}, {"label", ""}, {"port", 7}},
       R"({"erp_type":"dynamics","label":"","host":"h","port":7,"service":"s","user":"u","connected":false,"version":null,"extra":)" +
           placeholder + "}",
       true, 1},
      {{{"erpType", "MySQL"}, {"host", "h"}}, "Unsupported ERP type: MySQL", false, 1},
  };
  OracleDesktop d;
  test::LogCapture log;
  for (const Case& c : cases) {
    json args = {{"service", "s"}, {"user", "u"}, {"password", "pw"}};
    args.update(c.args);
    const Answer a = d.call("erp_connect", args);
    EXPECT_EQ(a.ok, c.ok) << a.text;
    if (!c.answer.empty()) EXPECT_EQ(a.text, c.answer);
    // Only the Oracle case runs the sidecar, so the count stays at 1.
    EXPECT_EQ(d.requests().size(), c.runs) << c.args;
  }
  // The Oracle answer: the test's port and version, the label from user, host and port.
  const json sent = json::parse(d.requests()[0]);
  // With no port given, 1521 is sent, and the password passes through unchanged.
  EXPECT_EQ(sent["port"], 1521);
  EXPECT_EQ(sent["password"], "pw");
  const std::string placeholder_line = " connection requested \u2014 returning placeholder (not yet implemented)";
  // The Oracle route logs its target and each placeholder type logs one line, while the refused
  // MySQL logs nothing.
  EXPECT_EQ(log.messages(), (std::vector<std::string>{
                                "INFO vyr_desktop::erp_connector: erp_connect: routing to Oracle sidecar for u@" +
                                    connected.dump() + ":1521",
                                "INFO vyr_desktop::erp_connector: erp_connect: SAP" + placeholder_line,
                                "INFO vyr_desktop::erp_connector: erp_connect: tally" + placeholder_line,
                                "INFO vyr_desktop::erp_connector: erp_connect: dynamics" + placeholder_line,
                            }));
}

}  // namespace
}  // namespace vyr
