// The desktop's loopback WebSocket broadcast server: started, stopped and listed by commands, it
// pushes every message of the broadcast channel (AppState::events_tx) to each connected client as a
// Text message and counts what clients send. Clients only listen: nothing they send is answered.
// A client that leaves (its stream ends or fails) is closed at once and receives nothing more.
//
// Runs on one process-wide ws::IoPool, made and started by the first start and never stopped: the
// accept loop on its first context, each client pinned to one context (its handshake, its two loops).
// Logs under "vyr_desktop::websocket".
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/app_state.h"
#include "ipc/command_result.h"
#include "net/ws/handshake.h"

namespace vyr {

// One accepted client, the value of its entry in AppState::ws_connections. The counters change
// only under that map's lock, and only while the entry is in the map.
struct WsConnectionInfo {
  std::string connection_id;  // "ws_" and eight lower-case hexadecimal digits; the entry's key
  std::string peer_addr;      // "127.0.0.1:51234", as the accept gave it
  std::uint64_t connected_at = 0;  // Unix milliseconds at the accept; 0 before the epoch
  std::uint64_t messages_sent = 0;
  std::uint64_t messages_received = 0;
};

// The answer of a successful start.
struct WsServerStatus {
  bool running = true;
  std::uint16_t port = 0;
  std::uint64_t connections = 0;
};

void to_json(nlohmann::ordered_json& j, const WsConnectionInfo& info);
void to_json(nlohmann::ordered_json& j, const WsServerStatus& status);

namespace websocket {

// `ws_start_server`: under ws_server, refuses "WebSocket server is already running" while a server
// runs; binds 127.0.0.1:port (0 or absent: a port of the system's choice; SO_REUSEADDR on) or fails
// "Failed to bind TCP listener on 127.0.0.1:{port}: {system text}", reads the bound port or fails
// "Failed to resolve local address: {}", then starts the accept loop with a new shutdown flag and
// stores the flag. Answers the bound port and the number of connections. A client that has not
// completed its handshake within handshake_time_limit of its accept is dropped: WARN "WebSocket
// upgrade failed for {peer}: handshake timed out", its entry removed. Any pool worker; blocks only
// for the bind.
CommandResult<WsServerStatus> start_server(AppState& state, std::optional<std::uint16_t> port,
                                           std::chrono::nanoseconds handshake_time_limit = ws::kHandshakeTimeLimit);

// `ws_stop_server`: sets the running server's flag (its accept loop ends within 500 ms, its idle
// outbound loops within 200 ms), empties ws_server and ws_connections; closes no client. Always
// answers "WebSocket server stopped". Any pool worker.
std::string stop_server(AppState& state);

// `ws_get_connections`: a copy of every connection record, in the map's order. Any pool worker.
std::vector<WsConnectionInfo> list_connections(AppState& state);

// `ws_broadcast`: sends the message into events_tx and answers the number of receivers (the
// program's kept receiver included; no client whose "removed" line has been written), or
// "Broadcast failed: channel closed" when there is none.
// Never waits for a client. Any thread.
CommandResult<std::uint64_t> broadcast(AppState& state, std::string message);

}  // namespace websocket

}  // namespace vyr
