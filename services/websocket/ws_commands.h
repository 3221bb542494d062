// The commands of the desktop's WebSocket broadcast server.
#pragma once

#include <chrono>

#include "net/ws/handshake.h"

namespace vyr {

class CommandRegistry;

// Attaches ws_start_server (its servers drop a handshake not complete within
// handshake_time_limit), ws_stop_server, ws_get_connections and ws_broadcast. Throws
// std::logic_error when one is already registered or the registry is sealed. Call during start-up.
void register_websocket_commands(CommandRegistry& registry,
                                 std::chrono::nanoseconds handshake_time_limit = ws::kHandshakeTimeLimit);

}  // namespace vyr
