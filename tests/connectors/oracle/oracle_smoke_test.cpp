// The real sidecar with the real oracledb driver, found the way the desktop finds it (the build
// copies it beside the test program), against a loopback port that refuses connections: the
// driver fails at once with its own refusal (NJS-503), not at the connect time-out.
#include <gtest/gtest.h>

#include "app/app_state.h"
#include "connectors/oracle/oracle_commands.h"
#include "tests/support/http_server.h"
#include "tests/support/test_desktop.h"

namespace vyr {
namespace {

using nlohmann::json;

TEST(OracleSmoke, RealDriverAgainstAClosedPort) {
  test::TestDesktop d(make_app_state("/nonexistent/workspaces", AppConfig{}, AiBrainConfig{}),
                      [](CommandRegistry& r) { register_oracle_commands(r); }, 2);
  const std::uint16_t port = test::HttpServer::refused_port();
  Answer a = d.call("oracle_test_connection",
                    {{"host", "127.0.0.1"}, {"port", port}, {"service", "svc"}, {"user", "u"}, {"password", "SECRETPW"}});
  ASSERT_TRUE(a.ok) << a.text;
  EXPECT_EQ(a.text, R"({"host":"127.0.0.1","port":)" + std::to_string(port) +
                        R"(,"service":"svc","user":"u","connected":false,"version":null})");

  const json connection = {{"host", "127.0.0.1"}, {"port", port}, {"service", "svc"}, {"user", "u"}, {"password", "SECRETPW"}};
  a = d.call("oracle_query", {{"sql", "SELECT 1 FROM dual"}, {"connection", connection}});
  ASSERT_TRUE(a.ok) << a.text;
  const json r = json::parse(a.text);
  EXPECT_EQ(r["success"], false);
  ASSERT_TRUE(r["error"].is_string()) << a.text;
  EXPECT_TRUE(r["error"].get<std::string>().starts_with("NJS-503: ")) << a.text;
  EXPECT_EQ(a.text.find("SECRETPW"), std::string::npos);
}

}  // namespace
}  // namespace vyr
