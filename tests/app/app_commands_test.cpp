// The settings, status and capability commands, called as the page calls them.
#include <gtest/gtest.h>

#include <memory>

#include "app/app_state.h"
#include "ipc/command_registry.h"
#include "app/app_commands.h"
#include "ipc/dispatcher.h"
#include "ipc/worker_pool.h"
#include "tests/support/answer_printer.h"
#include "tests/support/log_capture.h"
#include "tests/support/temp_dir.h"

namespace vyr {
namespace {

using nlohmann::json;

// A fresh state and dispatcher per test, with the core commands searching path_value.
struct Desktop {
  // The dispatcher is made in the body, only after the commands are registered and the registry
  // sealed; it is declared last, so it is destroyed before the registry, state and pool it was
  // made from.
  explicit Desktop(std::string path_value = "")
      : started(make_app_state("/home/u/.config/VYR/workspaces", test_config(), AiBrainConfig{})) {
    register_app_commands(registry, std::move(path_value));
    registry.seal();
    dispatcher = std::make_unique<Dispatcher>(registry, started.state, pool);
  }
  // Fixes the workspace root and cloud URL so get_config's golden text never depends on the
  // machine; every other field keeps AppConfig's default, which config_json spells out in full.
  static AppConfig test_config() {
    AppConfig c;
    c.workspace_root = "/home/u/.config/VYR/workspaces";
    c.cloud_api_url = "https://api.example.test";
    return c;
  }
  // Goes through dispatch() as the page's calls do and returns the whole Answer, which each test
  // compares against golden text; the payload defaults to an empty object.
  Answer call(std::string_view name, json payload = json::object()) { return dispatch(*dispatcher, name, payload); }

  StartedState started;
  CommandRegistry registry;
  WorkerPool pool{8};
  std::unique_ptr<Dispatcher> dispatcher;
};

// The complete get_config text with only the two settings update_config may change left open, keys
// in declaration order; config_json(true, 120) is what a fresh Desktop reports.
std::string config_json(bool sandbox, std::uint32_t timeout) {
  return std::string(R"({"sandbox_enabled":)") + (sandbox ? "true" : "false") +
         R"(,"terminal_enabled":true,"git_enabled":true,"docker_enabled":false,"browser_enabled":true,)"
         R"("oracle_enabled":true,"multi_db_enabled":true,"background_agents_enabled":true,"websocket_enabled":true,)"
         R"("max_sandbox_timeout_secs":)" +
         std::to_string(timeout) +
         R"(,"max_terminal_sessions":5,"max_background_agents":5,"workspace_root":"/home/u/.config/VYR/workspaces",)"
         R"("cloud_api_url":"https://api.example.test","sentry_dsn":null,"environment":"production","log_level":"info"})";
}

TEST(GetConfig, GoldenText) {
  Desktop d;
  EXPECT_EQ(d.call("get_config"), Answer::resolved(config_json(true, 120)));
}

// A fresh Desktop per case keeps cases apart, and the get_config after each update proves the
// value was stored, not only echoed. Traced: 18446744073709551615 fits in 64 bits and keeps its
// low 32, 4294967295; strings, negatives and any number parsed as floating point, whether 30.5,
// 3e2 or 300.0, are refused; other keys, a key differing only in case and a non-object updates
// value change nothing.
TEST(UpdateConfig, TakesOnlyTheTwoSettingsFromTheirOwnKinds) {
  struct Case {
    const char* updates;
    bool sandbox;
    std::uint32_t timeout;
  };
  const Case cases[] = {
      {R"({"sandbox_enabled":false})", false, 120},
      {R"({"max_sandbox_timeout_secs":300})", true, 300},
      {R"({"max_sandbox_timeout_secs":4294967416})", true, 120},  // 2^32 + 120: the low 32 bits
      {R"({"max_sandbox_timeout_secs":18446744073709551615})", true, 4294967295},
      {R"({"sandbox_enabled":false,"max_sandbox_timeout_secs":7})", false, 7},
      {R"({"sandbox_enabled":"false","max_sandbox_timeout_secs":9})", true, 9},  // one bad value stops nothing else
      {R"({"sandbox_enabled":0})", true, 120},
      {R"({"max_sandbox_timeout_secs":-5})", true, 120},
      {R"({"max_sandbox_timeout_secs":30.5})", true, 120},
      {R"({"max_sandbox_timeout_secs":3e2})", true, 120},
      {R"({"max_sandbox_timeout_secs":300.0})", true, 120},
      {R"({"max_sandbox_timeout_secs":"300"})", true, 120},
      // Beyond 64 bits the number arrives as floating point: not taken, like any fraction.
      {R"({"max_sandbox_timeout_secs":18446744073709551736})", true, 120},
      {R"({"docker_enabled":true,"max_terminal_sessions":10,"Sandbox_enabled":false})", true, 120},
      {R"(null)", true, 120},
      {R"([{"sandbox_enabled":false}])", true, 120},
      {R"("sandbox_enabled")", true, 120},
  };
  for (const auto& c : cases) {
    Desktop d;
    const Answer expected = Answer::resolved(config_json(c.sandbox, c.timeout));
    EXPECT_EQ(d.call("update_config", json{{"updates", json::parse(c.updates)}}), expected) << c.updates;
    EXPECT_EQ(d.call("get_config"), expected) << c.updates;
  }
}

// The capture starts after the Desktop is built, so only these five calls count: the two
// update_config calls, one with null updates, log a line each, and the three readers log nothing.
TEST(UpdateConfig, LogsOnEveryCallAndGetConfigNever) {
  Desktop d;
  test::LogCapture capture;
  d.call("update_config", json{{"updates", {{"sandbox_enabled", false}}}});
  d.call("update_config", json{{"updates", nullptr}});
  d.call("get_config");
  d.call("get_agent_status");
  d.call("get_capabilities");
  const std::string logged = capture.take();
  const std::string line = "  INFO vyr_desktop::agent: Config updated\n";
  // Each record is a 27-byte prefix followed by line, so the size proves exactly two records and
  // the two substr checks compare the text after each prefix.
  ASSERT_EQ(logged.size(), 2 * (27 + line.size())) << logged;
  EXPECT_EQ(logged.substr(27, line.size()), line);
  EXPECT_EQ(logged.substr(27 + line.size() + 27), line);
}

// The three counts are the sizes of the locked maps at the moment of the call, and sandbox follows
// the stored config rather than the start-up value.
TEST(GetAgentStatus, GoldenTextFollowsTheState) {
  Desktop d;
  EXPECT_EQ(d.call("get_agent_status"),
            Answer::resolved(R"({"active_background_agents":0,"active_terminal_sessions":0,"active_ws_connections":0,)"
                             R"("cloud_connected":false,"oracle_connected":false,"sandbox":true,"uptime_secs":0,)"
                             R"("version":"3.0.0"})"));
  d.call("update_config", json{{"updates", {{"sandbox_enabled", false}}}});
  // operator[] inserts a default entry for each new key, so the maps grow to two sessions, one
  // agent and three connections.
  d.started.state.sessions->with([](SessionMap& m) { m["a"]; m["b"]; });
  d.started.state.agents->with([](AgentMap& m) { m["x"]; });
  d.started.state.ws_connections->with([](WsConnectionMap& m) { m["1"]; m["2"]; m["3"]; });
  EXPECT_EQ(d.call("get_agent_status"),
            Answer::resolved(R"({"active_background_agents":1,"active_terminal_sessions":2,"active_ws_connections":3,)"
                             R"("cloud_connected":false,"oracle_connected":false,"sandbox":false,"uptime_secs":0,)"
                             R"("version":"3.0.0"})"));
}

// The parts of the capabilities text that stay fixed here; docker and runtimes depend on the
// search path and are spliced in between and after. enabled stays true and max_timeout_secs 120
// even after sandbox_enabled is set false.
const char* const kCapabilitiesHead =
    R"({"sandbox":{"enabled":true,"languages":["node","python","bash"],"max_timeout_secs":120,)"
    R"("file_system_access":true,"package_install":true},)"
    R"("terminal":{"enabled":true,"max_sessions":5,"allowlisted_commands":["ls","cat","grep","find","git","npm",)"
    R"("pip","node","python","docker"],"interactive_repl":true},)"
    R"("git":{"enabled":true,"operations":["status","diff","log","branch","add","commit"]},)";
// The j delimiter is needed because "(headless)" followed by a quote would otherwise end a plain
// raw string early.
const char* const kCapabilitiesMiddle =
    R"j("browser":{"enabled":true,"engine":"Chromium (headless)","headless":true},)j"
    R"("oracle":{"enabled":true,"driver_available":false,"supports_r12":true,"supports_fusion":true},)"
    R"("cloud":{"connected":false,"user_email":null},)";

// python is found under its own name, so runtimes.python is available; docker is absent from the
// path, so installed is false and version null.
TEST(GetCapabilities, GoldenTextWithOnlyPythonOnThePath) {
  test::TempDir bin;
  test::write_file(bin.path() / "python", "#!/bin/sh\n", true);
  std::filesystem::create_directory(bin.path() / "node");  // a folder is not a program
  Desktop d(bin.path().string());
  d.call("update_config", json{{"updates", {{"sandbox_enabled", false}}}});  // the report ignores settings
  EXPECT_EQ(d.call("get_capabilities"),
            Answer::resolved(std::string(kCapabilitiesHead) +
                             R"("docker":{"enabled":true,"installed":false,"version":null},)" + kCapabilitiesMiddle +
                             R"("runtimes":{"node":null,"python":"available","bash":null,"npm":null,"pip":null,"git":null}})"));
}

// python is reported available from python3 alone, and pip from the executable pip because pip3 is
// not executable; with docker present installed becomes true, yet version stays null.
TEST(GetCapabilities, EveryProgramFound) {
  test::TempDir bin;
  for (const char* name : {"node", "python3", "bash", "npm", "pip", "git", "docker"}) {
    test::write_file(bin.path() / name, "#!/bin/sh\n", true);
  }
  test::write_file(bin.path() / "pip3", "not executable\n", false);  // falls back to pip
  Desktop d(bin.path().string());
  EXPECT_EQ(d.call("get_capabilities"),
            Answer::resolved(std::string(kCapabilitiesHead) +
                             R"("docker":{"enabled":true,"installed":true,"version":null},)" + kCapabilitiesMiddle +
                             R"("runtimes":{"node":"available","python":"available","bash":"available",)"
                             R"("npm":"available","pip":"available","git":"available"}})"));
}

}  // namespace
}  // namespace vyr
