/*
 * Answers the page's read-only status and capability queries. get_agent_status reads the sandbox
 * switch under the config lock and counts the three maps, each under its own lock.
 * get_capabilities fills a fixed report and sets only the runtime entries and docker.installed
 * from PATH lookups done through find_on_path.
 */
#include "app/status_commands.h"

#include <cstddef>

#include "app/app_state.h"
#include "base/version.h"
#include "platform/path_lookup.h"

namespace vyr {
namespace {

using ojson = nlohmann::ordered_json;

// Takes the map's own lock just long enough to read its size; the count may change as soon as it
// returns.
template <class Map>
std::size_t count_entries(const Shared<Map>& piece) {
  return piece->with([](const Map& m) { return m.size(); });
}

// A missing runtime is reported as JSON null, not false.
ojson availability(bool found) { return found ? ojson("available") : ojson(nullptr); }

}  // namespace

nlohmann::json get_agent_status(AppState& state) {
  // The config lock is held across all three counts, as the lock order allows (config before
  // ws_connections, sessions or agents). Each count locks and unlocks its own map in turn, so at
  // most two locks are held at once.
  auto config = state.config->lock();  // held until the answer is built
  const std::size_t connections = count_entries(state.ws_connections);
  const std::size_t sessions = count_entries(state.sessions);
  const std::size_t agents = count_entries(state.agents);
  // Plain nlohmann::json keeps keys sorted, unlike the ordered report in get_capabilities.
  nlohmann::json status = {
      {"version", VYR_VERSION},
      {"uptime_secs", 0},
      {"sandbox", config->sandbox_enabled},
      {"active_terminal_sessions", sessions},
      {"active_background_agents", agents},
      {"active_ws_connections", connections},
      {"cloud_connected", false},
      {"oracle_connected", false},
  };
  return status;
}

nlohmann::ordered_json get_capabilities(std::string_view path_value) {
  const auto found = [&](std::string_view name) { return find_on_path(name, path_value).has_value(); };
  const bool node = found("node");
  // The || short-circuits, so "python" is searched only when "python3" is not found; the same
  // holds for pip3 and pip.
  const bool python = found("python3") || found("python");
  const bool bash = found("bash");
  const bool npm = found("npm");
  const bool pip = found("pip3") || found("pip");
  const bool git = found("git");
  const bool docker = found("docker");

  // ordered_json keeps insertion order: sandbox, terminal, git, docker, browser, oracle, cloud,
  // runtimes.
  ojson report = ojson::object();
  // Fixed values: sandbox.enabled is true here whatever config.sandbox_enabled holds.
  report["sandbox"] = {{"enabled", true},
                       {"languages", {"node", "python", "bash"}},
                       {"max_timeout_secs", 120},
                       {"file_system_access", true},
                       {"package_install", true}};
  report["terminal"] = {
      {"enabled", true},
      {"max_sessions", 5},
      {"allowlisted_commands", {"ls", "cat", "grep", "find", "git", "npm", "pip", "node", "python", "docker"}},
      {"interactive_repl", true}};
  report["git"] = {{"enabled", true}, {"operations", {"status", "diff", "log", "branch", "add", "commit"}}};
  // Only docker's presence is looked up; its version is always null, and the runtimes block has no
  // docker entry.
  report["docker"] = {{"enabled", true}, {"installed", docker}, {"version", nullptr}};
  report["browser"] = {{"enabled", true}, {"engine", "Chromium (headless)"}, {"headless", true}};
  report["oracle"] = {
      {"enabled", true}, {"driver_available", false}, {"supports_r12", true}, {"supports_fusion", true}};
  report["cloud"] = {{"connected", false}, {"user_email", nullptr}};
  report["runtimes"] = {{"node", availability(node)}, {"python", availability(python)},
                        {"bash", availability(bash)},  {"npm", availability(npm)},
                        {"pip", availability(pip)},    {"git", availability(git)}};
  return report;
}

}  // namespace vyr
