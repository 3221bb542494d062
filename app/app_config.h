// The application settings held in memory (the `config` field of AppState). They are reported, not
// enforced: no switch or limit here gates anything. Nothing is stored; each start begins from
// default_app_config().
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vyr {

// Fields in declaration order, which is also their order in the JSON form.
struct AppConfig {
  bool sandbox_enabled = true;
  bool terminal_enabled = true;
  bool git_enabled = true;
  bool docker_enabled = false;
  bool browser_enabled = true;
  bool oracle_enabled = true;
  bool multi_db_enabled = true;
  bool background_agents_enabled = true;
  bool websocket_enabled = true;
  std::uint32_t max_sandbox_timeout_secs = 120;
  std::uint32_t max_terminal_sessions = 5;
  std::uint32_t max_background_agents = 5;
  std::string workspace_root;
  std::string cloud_api_url;
  std::optional<std::string> sentry_dsn;
  std::string environment = "production";
  std::string log_level = "info";

  bool operator==(const AppConfig&) const = default;
};

// The base address of the cloud API, fixed at build time: "https://host" with no path and no
// trailing "/" (the build refuses any other form).
std::string_view cloud_api_url_default();

// The defaults: workspace_root is the lossy UTF-8 text of workspace_root_path() (worked out now, so
// invalid UTF-8 in the environment gives U+FFFD, never an exception), cloud_api_url the build's.
AppConfig default_app_config();

// An independent deep copy.
inline AppConfig clone_app_config(const AppConfig& config) { return config; }

// The compact JSON text: the 17 keys in declaration order, no whitespace, sentry_dsn null when
// absent. Never throws (invalid UTF-8 is replaced).
std::string write_app_config_json(const AppConfig& config);

}  // namespace vyr
