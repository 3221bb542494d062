// The status and capability commands the page asks to learn what the desktop program is and can do.
// Both are read-only: they change nothing, start no process and log nothing. Neither fails.
#pragma once

#include <string_view>

#include <nlohmann/json.hpp>

namespace vyr {

struct AppState;

// version, uptime_secs 0, the sandbox switch, the numbers of terminal sessions, background agents
// and WebSocket connections, cloud_connected and oracle_connected false; keys in sorted order.
// Holds `config` while it counts ws_connections, sessions and agents, one lock at a time.
nlohmann::json get_agent_status(AppState& state);

// The fixed description of the built-in tools with the runtimes found on path_value (a PATH text,
// passed in so that no thread reads the environment while another may change it): "node";
// "python3", else "python"; "bash"; "npm"; "pip3", else "pip"; "git"; and "docker" for
// docker.installed. Only decides found or not; runs nothing. Eight top-level keys in order.
nlohmann::ordered_json get_capabilities(std::string_view path_value);

}  // namespace vyr
