/*
 * Binds four WebSocket commands to the registry. Each is a thin closure that passes AppState and
 * the command's arguments on to the websocket service functions.
 */
#include "services/websocket/ws_commands.h"

#include <optional>
#include <string>
#include <utility>

#include "ipc/command_registry.h"
#include "services/websocket/ws_server.h"

namespace vyr {

void register_websocket_commands(CommandRegistry& registry, std::chrono::nanoseconds handshake_time_limit) {
  // The time limit is captured by value, so every later start uses the value given at
  // registration. An absent port lets the system choose one.
  registry.add<"ws_start_server">([handshake_time_limit](AppState& state, std::optional<std::uint16_t> port) {
    return websocket::start_server(state, port, handshake_time_limit);
  });
  registry.add<"ws_stop_server">([](AppState& state) { return websocket::stop_server(state); });
  registry.add<"ws_get_connections">([](AppState& state) { return websocket::list_connections(state); });
  registry.add<"ws_broadcast">(
      [](AppState& state, std::string message) { return websocket::broadcast(state, std::move(message)); });
}

}  // namespace vyr
