/*
 * Builds the default application settings and writes them as compact JSON, keeping each field's
 * name in declaration order.
 */
#include "app/app_config.h"

#include <nlohmann/json.hpp>

#include "platform/app_paths.h"
#include "base/json_write.h"
#include "base/text.h"

namespace vyr {

// VYR_CLOUD_API_URL is a macro supplied by the build.
std::string_view cloud_api_url_default() { return VYR_CLOUD_API_URL; }

AppConfig default_app_config() {
  AppConfig config;
  config.workspace_root = lossy_utf8(workspace_root_path().native());
  config.cloud_api_url = std::string(cloud_api_url_default());
  return config;
}

std::string write_app_config_json(const AppConfig& c) {
  nlohmann::ordered_json j;
  j["sandbox_enabled"] = c.sandbox_enabled;
  j["terminal_enabled"] = c.terminal_enabled;
  j["git_enabled"] = c.git_enabled;
  j["docker_enabled"] = c.docker_enabled;
  j["browser_enabled"] = c.browser_enabled;
  j["oracle_enabled"] = c.oracle_enabled;
  j["multi_db_enabled"] = c.multi_db_enabled;
  j["background_agents_enabled"] = c.background_agents_enabled;
  j["websocket_enabled"] = c.websocket_enabled;
  j["max_sandbox_timeout_secs"] = c.max_sandbox_timeout_secs;
  j["max_terminal_sessions"] = c.max_terminal_sessions;
  j["max_background_agents"] = c.max_background_agents;
  j["workspace_root"] = c.workspace_root;
  j["cloud_api_url"] = c.cloud_api_url;
  // or_null writes null for an absent sentry_dsn, so the key is always present.
  j["sentry_dsn"] = or_null<nlohmann::ordered_json>(c.sentry_dsn);
  j["environment"] = c.environment;
  j["log_level"] = c.log_level;
  // Indent -1 gives the compact form. The replace handler replaces invalid UTF-8 instead of
  // throwing, so this call does not throw for bad text.
  return j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

}  // namespace vyr
