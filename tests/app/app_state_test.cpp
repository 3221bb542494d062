/*
 * Tests build_app_state and default_app_config against the temporary app-data folder the fixture
 * provides. The workspace root is derived from that folder and created as a directory when nothing
 * is in the way. Every shared map and optional handle starts empty, and a copy of AppState shares
 * its locked values with the original. With neither XDG_CONFIG_HOME nor HOME set, the root falls
 * back to a relative path.
 */
#include "app/app_state.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "tests/support/log_capture.h"
#include "tests/support/app_data_fixture.h"
#include "tests/support/temp_dir.h"

namespace vyr {
namespace {

class AppStateStart : public test::TempAppDataTest {};

TEST_F(AppStateStart, StartsEmptyWithTheWorkspaceFolderMadeAndTheChannelOpen) {
  test::LogCapture log;
  StartedState started = build_app_state();
  AppState& state = started.state;
  EXPECT_TRUE(state.sessions->lock()->empty());
  EXPECT_TRUE(state.agents->lock()->empty());
  EXPECT_TRUE(state.ws_connections->lock()->empty());
  EXPECT_FALSE(*state.ws_server->lock());
  EXPECT_FALSE(*state.cloud_session->lock());
  EXPECT_FALSE(*state.browser->lock());
  EXPECT_EQ(*state.config->lock(), default_app_config());
  EXPECT_EQ(*state.ai_config->lock(), AiBrainConfig{});
  const std::filesystem::path root = dir_.path() / "VYR" / "workspaces";
  EXPECT_EQ(state.workspace->lock()->root, root);
  EXPECT_TRUE(std::filesystem::is_directory(root));
  EXPECT_TRUE(log.messages().empty());  // no ai_config.json: nothing said about it

  // With only the start-up receiver alive, a send is accepted and reaches no one else.
  EXPECT_EQ(state.events_tx.send("unheard").receivers, 1u);
  // Copies share every locked value.
  AppState copy = state;
  // The original sees the change made through the copy, so the two hold one config between them
  // rather than separate ones.
  copy.config->lock()->sandbox_enabled = false;
  EXPECT_FALSE(state.config->lock()->sandbox_enabled);
}

TEST_F(AppStateStart, AFileWhereTheWorkspaceFolderShouldBeIsIgnored) {
  // Start-up goes on without error, and the root reported is still the path that the regular file
  // occupies.
  test::write_file(dir_.path() / "VYR" / "workspaces", "in the way");
  StartedState started = build_app_state();
  EXPECT_EQ(started.state.workspace->lock()->root, dir_.path() / "VYR" / "workspaces");
  EXPECT_TRUE(std::filesystem::is_regular_file(dir_.path() / "VYR" / "workspaces"));
}

TEST_F(AppStateStart, WithoutAnyAppDataFolderEverythingLiesUnderDotVyr) {
  ::unsetenv("XDG_CONFIG_HOME");
  const char* home = std::getenv("HOME");
  // The value is copied before unsetenv, which may invalidate the pointer getenv returned; HOME is
  // put back afterwards only if it was set to begin with.
  const std::string saved_home = home ? home : "";
  ::unsetenv("HOME");
  const AppConfig config = default_app_config();
  if (home) ::setenv("HOME", saved_home.c_str(), 1);
  EXPECT_EQ(config.workspace_root, "./VYR/workspaces");
}

}  // namespace
}  // namespace vyr
