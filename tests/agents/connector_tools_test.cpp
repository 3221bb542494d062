// The executor's Oracle and browser tools over the fakes their connectors' tests use: the Oracle
// sidecar steered by the connection value and the browser bridge steered by the URL. What the model
// reads for a success and for a failure, what reaches the sidecar and the bridge, and an answer
// larger than any text bound.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include <nlohmann/json.hpp>

#include "agents/agent_tools.h"
#include "base/base64.h"
#include "base/text.h"
#include "tests/agents/agents_fixture.h"

namespace vyr {
namespace {

using nlohmann::json;

// One executor call and what it must give back; full_match wraps expected in \A and \z, so the
// pattern must cover the whole text.
struct Case {
  const char* name;
  const char* tool;
  json params;
  std::string expected;  // a pattern for the whole text
  bool success;
};

// Calls the executor directly, as the goal loop does, without the dispatcher.
void expect_answers(test::AgentsDesktop& desktop, const Case& c) {
  const AgentToolResult out = desktop.run(c.tool, c.params);
  EXPECT_TRUE(test::full_match(c.expected, out.text)) << c.name << ": " << out.text;
  EXPECT_EQ(out.success, c.success) << c.name;
}

// Packs the steering into the connection value, which the fake sidecar reads to choose its reply.
json steered(json steering) { return test::FakeSidecar::steer(std::move(steering)); }

TEST(AgentConnectorTools, OracleQueryAnswers) {
  test::AgentsDesktop desktop;
  // The third column is a number: the expected listing keeps only the string columns, so
  // ["A","b\"",3] reads as ["A", "b\""], and rowCount 2 gives "2 rows".
  const json table = {{"success", true}, {"rows", {{{"A", 1}}, {{"A", 2}}}}, {"columns", {"A", "b\"", 3}}, {"rowCount", 2}};
  const std::string select = "SELECT a FROM t";
  // Failures map to texts: a nonzero exit passes the sidecar's stderr through, empty when it wrote
  // none; a reply with an empty error keeps it empty; a null error reads "unknown"; output that is
  // not JSON is reported as invalid sidecar output.
  const Case cases[] = {
      {"rows", "oracle_query", {{"sql", select}, {"connection", steered({{"reply", table}})}},
       R"(Query returned 2 rows with columns: \["A", "b\\""\]\nExecution time: \d+ms)", true},
      {"no columns", "oracle_query",
       {{"sql", select}, {"connection", steered({{"reply", {{"success", true}, {"columns", json::array()}}}})}},
       R"(Query returned 0 rows with columns: \[\]\nExecution time: \d+ms)", true},
      {"database error", "oracle_query",
       {{"sql", select},
        {"connection", steered({{"exit", 3}, {"stderrHex", hex_lower("ORA-00942: table or view does not exist")}})}},
       R"(ERROR: Query failed: ORA-00942: table or view does not exist)", false},
      {"silent failure", "oracle_query", {{"sql", select}, {"connection", steered({{"exit", 3}})}},
       R"(ERROR: Query failed: )", false},
      {"failed, empty error", "oracle_query",
       {{"sql", select}, {"connection", steered({{"reply", {{"success", false}, {"error", ""}}}})}},
       R"(ERROR: Query failed: )", false},
      {"failed, no error", "oracle_query",
       {{"sql", select}, {"connection", steered({{"reply", {{"success", false}, {"error", nullptr}}}})}},
       R"(ERROR: Query failed: unknown)", false},
      {"no JSON", "oracle_query", {{"sql", select}, {"connection", steered({{"stdoutHex", hex_lower("nope")}})}},
       R"(ERROR: Invalid sidecar output: .+)", false},
      {"no sql", "oracle_query", {{"sql", ""}}, R"(ERROR: SQL query is required)", false},
  };
  for (const Case& c : cases) expect_answers(desktop, c);
  EXPECT_EQ(desktop.oracle.requests().size(), 7u);  // the empty query started no sidecar

  test::TempDir nowhere;
  // Connectors with only an oracle folder, and an empty one, so the sidecar program cannot be
  // found there.
  const AgentToolResult missing = run_agent_tool("oracle_query", {{"sql", select}}, desktop.state(),
                                                 {.oracle = {.executable_dir = nowhere.path()}});
  EXPECT_EQ(missing.text, "ERROR: Oracle sidecar not found. Install Oracle Instant Client and oracledb.");
  EXPECT_FALSE(missing.success);
}

TEST(AgentConnectorTools, OracleQueryIsAlwaysReadOnly) {
  test::AgentsDesktop desktop;
  // A blank query and a DELETE are both refused with the read-only text although the caller asked
  // for writes; only the empty string gets the "required" text seen above.
  for (const char* sql : {" ", "DELETE FROM t"}) {
    const AgentToolResult refused = desktop.run("oracle_query", {{"sql", sql}, {"isReadOnly", false}});
    EXPECT_EQ(refused.text, "ERROR: Only SELECT/WITH queries allowed in read-only mode") << sql;
    EXPECT_FALSE(refused.success);
  }
  // Refused queries never reach the sidecar.
  EXPECT_EQ(desktop.oracle.requests().size(), 0u);
  const json connection = {{"host", "h"}, {"port", 1}};
  // The caller's isReadOnly false is overridden: the request checked below carries readOnly true.
  EXPECT_TRUE(desktop.run("oracle_query", {{"sql", "SELECT 1 FROM dual"}, {"isReadOnly", false}, {"connection", connection}})
                  .success);
  // A lowercase "with" query passes the check as well.
  EXPECT_TRUE(desktop.run("oracle_query", {{"sql", "with x as (select 1 from dual) select * from x"}}).success);
  const auto requests = desktop.oracle.requests();
  ASSERT_EQ(requests.size(), 2u);
  // The sidecar's request holds action, connection, readOnly and sql.
  EXPECT_EQ(json::parse(requests[0]),
            (json{{"action", "query"}, {"connection", connection}, {"readOnly", true}, {"sql", "SELECT 1 FROM dual"}}));
  // Without a connection the request still carries the key, as null.
  EXPECT_EQ(json::parse(requests[1]).at("connection"), nullptr);
  EXPECT_EQ(json::parse(requests[1]).at("readOnly"), true);
}

// An answer above the shared parse's default bound of 64 MiB reaches the model as its summary: the
// tool reads the runner's record, never a text made of it.
TEST(AgentConnectorTools, OracleAnswerLargerThanAnyTextBound) {
  test::AgentsDesktop desktop;
  const std::string sql = "SELECT doc FROM big";
  const auto dictionary = desktop.oracle.path() / "answers.json";
  // 66 << 20 is 69,206,016 bytes of x, above the 67,108,864 bytes of 64 MiB.
  test::write_file(dictionary, R"({")" + sql + R"(":{"reply":{"success":true,"columns":["DOC"],"rowCount":1,"rows":[{"DOC":")" +
                                   std::string(std::size_t{66} << 20, 'x') + R"("}]}}})");
  AgentConnectors connectors = desktop.connectors();
  // Raised to 128 MiB so the capture holds the whole answer and only the parse bound is put to the
  // test.
  connectors.oracle.max_capture = std::size_t{128} << 20;
  const AgentToolResult out =
      run_agent_tool("oracle_query", {{"sql", sql}, {"connection", steered({{"dictionary", dictionary.string()}})}},
                     desktop.state(), connectors);
  // Prints only the first 500 characters of a failing text.
  EXPECT_TRUE(test::full_match(R"(Query returned 1 rows with columns: \["DOC"\]\nExecution time: \d+ms)", out.text))
      << out.text.substr(0, 500);
  EXPECT_TRUE(out.success);
}

TEST(AgentConnectorTools, BrowserToolsAnswer) {
  test::AgentsDesktop desktop;
  // The captured case expects the base64 length of this line: its 41 bytes encode to 56
  // characters.
  const std::string shot_line = R"({"command":"screenshot","fullPage":false})";
  // Steers the bridge through the URL to a reply holding only success, so title, URL and preview
  // fall back to their defaults.
  const std::string bare_reply = "raw:" + base64_encode(std::string("{\"success\":true}\n"));
  // A navigation's title is a number and its preview echoes the goto command; "fail" and "refused"
  // make the bridge refuse, and "exit" ends it, which reads as a parse error with empty detail.
  const Case cases[] = {
      {"navigated", "browser_navigate", {{"url", "u"}}, R"(Title: \d+\nURL: u\nPreview: \{"command":"goto","url":"u"\})",
       true},
      {"navigated, nothing known", "browser_navigate", {{"url", bare_reply}}, "Title: Unknown\nURL: \nPreview: \\(no content\\)",
       true},
      {"navigation failed", "browser_navigate", {{"url", "fail"}}, R"(ERROR: Navigation failed: goto failed)", false},
      {"bridge ended", "browser_navigate", {{"url", "exit"}}, R"(ERROR: Parse error: )", false},
      {"no url", "browser_navigate", json::object(), R"(ERROR: URL is required)", false},
      {"captured", "browser_screenshot", {{"url", "u"}},
       "Screenshot captured: " + std::to_string(base64_encode(shot_line).size()) + R"( bytes \(base64\))", true},
      {"capture refused", "browser_screenshot", {{"url", "refused"}}, R"(ERROR: Screenshot failed: URL not allowed)", false},
      {"capture without url", "browser_screenshot", {{"url", ""}}, R"(ERROR: URL is required)", false},
  };
  for (const Case& c : cases) expect_answers(desktop, c);

  desktop.state().browser->lock()->reset();  // the next call starts a bridge, and finds no script
  test::TempDir nowhere;
  // A folder without the bridge script: the error names the script path it looked for.
  const AgentToolResult missing = run_agent_tool("browser_navigate", {{"url", "u"}}, desktop.state(),
                                                 {.browser = {.executable_dir = nowhere.path()}});
  EXPECT_TRUE(test::full_match(R"(ERROR: Playwright bridge script not found: .*playwright-bridge\.js)", missing.text))
      << missing.text;
  EXPECT_FALSE(missing.success);
}

TEST(AgentConnectorTools, ScreenshotTakesOnlyABooleanFullPage) {
  test::AgentsDesktop desktop;
  // The string "true" is not a boolean, so the first capture asks for fullPage false; only the
  // boolean true gives a full page.
  ASSERT_TRUE(desktop.run("browser_screenshot", {{"url", "x"}, {"fullPage", "true"}}).success);
  ASSERT_TRUE(desktop.run("browser_screenshot", {{"url", "y"}, {"fullPage", true}}).success);
  // Every line the bridge read; each capture is preceded by a goto to its URL.
  const std::string requests = desktop.bridge.requests();
  EXPECT_NE(requests.find("{\"command\":\"goto\",\"url\":\"x\"}\n{\"command\":\"screenshot\",\"fullPage\":false}\n"),
            std::string::npos)
      << requests;
  EXPECT_NE(requests.find("{\"command\":\"goto\",\"url\":\"y\"}\n{\"command\":\"screenshot\",\"fullPage\":true}\n"),
            std::string::npos)
      << requests;
}

}  // namespace
}  // namespace vyr
