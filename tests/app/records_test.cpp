/*
 * Checks the exact JSON text written for AiBrainConfig and AppConfig: keys in declaration order,
 * defaults filled in, and an invalid byte in XDG_CONFIG_HOME turned into valid UTF-8 both in the
 * workspace root and in the written text.
 */
#include <gtest/gtest.h>

#include "ai_config/ai_brain_config.h"
#include "app/app_config.h"

namespace vyr {
namespace {

using nlohmann::ordered_json;

TEST(Records, AiConfigCompactFormKeepsDeclarationOrder) {
  AiBrainConfig config;
  // The positional order is name, provider, api_base, api_key, model, max_tokens, temperature,
  // timeout_secs, as the expected text shows; every other AiBrainConfig field keeps its default.
  config.providers.push_back(AiProviderConfig{"n", "p", "b", "k", "m", 1, 0.5, 2});
  // The default system prompt written out whole: the text a new configuration saves and the model
  // receives, byte for byte.
  EXPECT_EQ(write_ai_config_json(config),
            R"({"providers":[{"name":"n","provider":"p","api_base":"b","api_key":"k","model":"m","max_tokens":1,)"
            R"("temperature":0.5,"timeout_secs":2}],"active":"","fallback_chain":[],"system_prompt":)"
            R"("You are VYR, an Oracle ERP AI Assistant. You have access to sandbox code execution, terminal, )"
            R"(git, file system, Docker, Oracle database, and browser automation. Help users accomplish their )"
            R"(goals autonomously.","max_iterations":50,"auto_approve":false})");
}

TEST(Records, AppConfigDefaultsAndJsonForm) {
  ::setenv("XDG_CONFIG_HOME", "/cfg/\xFF", 1);
  const AppConfig config = default_app_config();
  ::unsetenv("XDG_CONFIG_HOME");
  EXPECT_EQ(config.workspace_root, "/cfg/\xEF\xBF\xBD/VYR/workspaces");
  EXPECT_EQ(write_app_config_json(config),
            R"({"sandbox_enabled":true,"terminal_enabled":true,"git_enabled":true,"docker_enabled":false,)"
            R"("browser_enabled":true,"oracle_enabled":true,"multi_db_enabled":true,)"
            R"("background_agents_enabled":true,"websocket_enabled":true,"max_sandbox_timeout_secs":120,)"
            R"("max_terminal_sessions":5,"max_background_agents":5,"workspace_root":"/cfg/)" "\xEF\xBF\xBD"
            R"(/VYR/workspaces","cloud_api_url":")" +
                std::string(cloud_api_url_default()) +
                R"(","sentry_dsn":null,"environment":"production","log_level":"info"})");
  // Only the scheme and the absence of a trailing slash are pinned for the default URL; the full
  // text is taken from cloud_api_url_default() itself.
  EXPECT_TRUE(cloud_api_url_default().starts_with("https://"));
  EXPECT_FALSE(cloud_api_url_default().ends_with("/"));
}

}  // namespace
}  // namespace vyr
