// The desktop program's one shared state. Start-up builds it once (build_app_state) and it lives
// until the process ends: never destroy it, since busy workers may still use it at exit.
//
// Each field but events_tx sits behind its own lock (Locked<T>, shared by reference count), so that
// commands touching different fields never wait for each other. Lock order where two are held:
// cloud_session before config; ws_server before ws_connections; config before any one of
// ws_connections, sessions, agents. No other pair is held together.
#pragma once

#include <atomic>
#include <filesystem>
#include <map>
#include <memory>
#include <string>

#include "ai_config/ai_brain_config.h"
#include "app/app_config.h"
#include "base/broadcast.h"
#include "base/locked.h"

namespace vyr {

// Records owned by the modules that fill these slots.
struct TerminalSession;
struct AgentState;
struct WsConnectionInfo;
struct CloudSession;
struct BrowserSession;

using SessionMap = std::map<std::string, std::shared_ptr<TerminalSession>>;
using AgentMap = std::map<std::string, std::shared_ptr<AgentState>>;
using WsConnectionMap = std::map<std::string, std::shared_ptr<WsConnectionInfo>>;

// The workspace root: the folder under which each workspace id names one folder.
struct WorkspaceRoot {
  std::filesystem::path root;
};

// The running WebSocket server's shutdown flag; empty while no server runs.
using WsServerSlot = std::shared_ptr<std::atomic<bool>>;
// The signed-in cloud session; empty when signed out.
using CloudSessionSlot = std::shared_ptr<CloudSession>;
// The browser-automation sidecar session; empty while no sidecar runs.
using BrowserSlot = std::shared_ptr<BrowserSession>;

// Fields in their order of construction. Copies share every locked value.
struct AppState {
  Shared<SessionMap> sessions;
  Shared<AgentMap> agents;
  Shared<WorkspaceRoot> workspace;
  Shared<WsConnectionMap> ws_connections;
  Shared<WsServerSlot> ws_server;
  BroadcastSender events_tx;  // needs no lock
  Shared<CloudSessionSlot> cloud_session;
  Shared<AppConfig> config;
  Shared<AiBrainConfig> ai_config;
  Shared<BrowserSlot> browser;
};

// The state together with the receiver made with the channel. Whoever starts the program keeps
// events_rx, unread, for as long as commands may run, so that a send always finds a receiver.
struct StartedState {
  AppState state;
  BroadcastReceiver events_rx;
};

// Builds the state in start-up order: the broadcast channel (capacity 256), sessions, agents, the
// workspace root (workspace_root_path(), created with its parents; any failure ignored silently),
// ws_connections, ws_server, cloud_session, config (default_app_config()), ai_config
// (load_ai_config_file(), which logs as it says), browser. Never fails. Call it once, on the starting
// thread, before any command can run.
StartedState build_app_state();

// A state with empty maps and slots, default settings and the given AI configuration, touching no file and
// logging nothing. For tests and tools that need a state without a start-up.
StartedState make_app_state(std::filesystem::path workspace_root, AppConfig config, AiBrainConfig ai_config);

}  // namespace vyr
