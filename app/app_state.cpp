/*
 * Assembles the shared AppState. One broadcast channel is made, with its sender kept in the state
 * and its first receiver returned beside it, and every other field is wrapped in its own shared
 * lock. build_app_state takes the workspace root and the settings from the platform and from
 * files, and creates the root folder. make_app_state takes the root and both configurations from
 * its caller and touches no file.
 */
#include "app/app_state.h"

#include <system_error>

#include "ai_config/ai_config_file.h"
#include "platform/app_paths.h"

namespace vyr {

StartedState build_app_state() {
  // events_tx is moved into AppState below; events_rx is the receiver that starts at message 0, so
  // it sees every event sent after this line.
  auto [events_tx, events_rx] = make_broadcast(kEventsChannelCapacity);
  auto sessions = make_shared_locked<SessionMap>();
  auto agents = make_shared_locked<AgentMap>();
  std::filesystem::path root = workspace_root_path();
  std::error_code ignored;  // the non-throwing overload: a file named "workspaces" must not stop start-up
  // An existing folder is not an error. On any failure the root path is still stored unchanged, so
  // later workspace code meets the missing folder itself.
  std::filesystem::create_directories(root, ignored);
  auto workspace = make_shared_locked<WorkspaceRoot>(WorkspaceRoot{std::move(root)});
  auto ws_connections = make_shared_locked<WsConnectionMap>();
  auto ws_server = make_shared_locked<WsServerSlot>();
  auto cloud_session = make_shared_locked<CloudSessionSlot>();
  auto config = make_shared_locked<AppConfig>(default_app_config());
  auto ai_config = make_shared_locked<AiBrainConfig>(load_ai_config_file());
  auto browser = make_shared_locked<BrowserSlot>();
  return StartedState{
      AppState{std::move(sessions), std::move(agents), std::move(workspace), std::move(ws_connections),
               std::move(ws_server), std::move(events_tx), std::move(cloud_session), std::move(config),
               std::move(ai_config), std::move(browser)},
      std::move(events_rx)};
}

// Unlike build_app_state, this neither creates nor checks workspace_root. The given config is
// stored as passed, rather than default_app_config().
StartedState make_app_state(std::filesystem::path workspace_root, AppConfig config, AiBrainConfig ai_config) {
  auto [events_tx, events_rx] = make_broadcast(kEventsChannelCapacity);
  return StartedState{
      AppState{make_shared_locked<SessionMap>(), make_shared_locked<AgentMap>(),
               make_shared_locked<WorkspaceRoot>(WorkspaceRoot{std::move(workspace_root)}),
               make_shared_locked<WsConnectionMap>(), make_shared_locked<WsServerSlot>(), std::move(events_tx),
               make_shared_locked<CloudSessionSlot>(), make_shared_locked<AppConfig>(std::move(config)),
               make_shared_locked<AiBrainConfig>(std::move(ai_config)), make_shared_locked<BrowserSlot>()},
      std::move(events_rx)};
}

}  // namespace vyr
