// The executor's Oracle and browser tools through the connectors' own registered bodies, each over
// the fake its connector's tests use: the Oracle sidecar steered by the connection value and the
// browser bridge steered by the URL. What the model reads for a success and for a failure.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include <nlohmann/json.hpp>

#include "agents/agent_tools.h"
#include "agents/agents.h"
#include "base/base64.h"
#include "base/text.h"
#include "connectors/browser/browser_commands.h"
#include "connectors/oracle/oracle_commands.h"
#include "tests/agents/agents_fixture.h"
#include "tests/support/fake_bridge.h"
#include "tests/support/fake_oracle_sidecar.h"

namespace vyr {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// The agents' commands beside the real Oracle and browser commands, whose sidecar and bridge are
// the fakes.
struct RealConnectorsDesktop {
  RealConnectorsDesktop()
      : app(make_app_state(oracle.path() / "workspaces", AppConfig{}, AiBrainConfig{}),
            [this](CommandRegistry& r) {
              register_agents(r);
              register_oracle_commands(r, oracle.launch);
              register_browser_commands(r, BrowserOptions{.executable_dir = bridge.path(), .exchange_timeout = 60s});
            },
            4) {}
  // Drops the bridge record first, so that the fake sees the end of its input.
  ~RealConnectorsDesktop() { app.started.state.browser->lock()->reset(); }

  std::string tool(const std::string& name, const json& params) {
    return run_agent_tool(name, params, app.started.state, app.registry);
  }

  test::FakeSidecar oracle;
  test::FakeBridge bridge;
  test::TestDesktop app;
};

TEST(AgentConnectorTools, AnswerTheModelThroughTheRealCommands) {
  RealConnectorsDesktop desktop;
  const json table = {{"success", true},
                      {"rows", {{{"A", 1}}, {{"A", 2}}}},
                      {"columns", {"A", "b\""}},
                      {"rowCount", 2}};
  const std::string shot_line = R"({"command":"screenshot","fullPage":false})";
  struct Case {
    const char* name;
    const char* tool;
    json params;
    std::string expected;  // a pattern for the whole text
  };
  const Case cases[] = {
      {"rows", "oracle_query", {{"sql", "SELECT a FROM t"}, {"connection", test::FakeSidecar::steer({{"reply", table}})}},
       R"(Query returned 2 rows with columns: \["A", "b\\""\]\nExecution time: \d+ms)"},
      {"database error", "oracle_query",
       {{"sql", "SELECT a FROM t"},
        {"connection", test::FakeSidecar::steer({{"exit", 3}, {"stderrHex", hex_lower("ORA-00942: table or view does not exist")}})}},
       R"(ERROR: Query failed: ORA-00942: table or view does not exist)"},
      {"silent failure", "oracle_query",
       {{"sql", "SELECT a FROM t"}, {"connection", test::FakeSidecar::steer({{"exit", 3}})}}, R"(ERROR: Query failed: )"},
      {"write", "oracle_query", {{"sql", "DELETE FROM t"}, {"isReadOnly", false}},
       R"(ERROR: Only SELECT/WITH queries allowed in read-only mode)"},
      {"navigated", "browser_navigate", {{"url", "u"}}, R"(Title: \d+\nURL: u\nPreview: \{"command":"goto","url":"u"\})"},
      {"navigation failed", "browser_navigate", {{"url", "fail"}}, R"(ERROR: Navigation failed: goto failed)"},
      {"bridge ended", "browser_navigate", {{"url", "exit"}}, R"(ERROR: Parse error: )"},
      {"captured", "browser_screenshot", {{"url", "u"}},
       "Screenshot captured: " + std::to_string(base64_encode(shot_line).size()) + R"( bytes \(base64\))"},
      {"capture refused", "browser_screenshot", {{"url", "refused"}}, R"(ERROR: Screenshot failed: URL not allowed)"},
  };
  for (const Case& c : cases) {
    const std::string out = desktop.tool(c.tool, c.params);
    EXPECT_TRUE(test::full_match(c.expected, out)) << c.name << ": " << out;
  }
  // Every query that ran asked for a read-only run; the write started no sidecar.
  const auto requests = desktop.oracle.requests();
  ASSERT_EQ(requests.size(), 3u);
  for (const std::string& request : requests) EXPECT_EQ(json::parse(request).at("readOnly"), true) << request;
}

}  // namespace
}  // namespace vyr
