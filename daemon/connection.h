// One WebSocket client of the daemon: the handshake, then an echo of every text message, keep-alive
// pings for a silent client, and one closing line when the connection ends.
#pragma once

#include <chrono>
#include <cstddef>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "daemon/running.h"
#include "net/ws/handshake.h"

namespace vyr::daemon {

// Limits of one client's connection.
struct ConnectionLimits {
  std::size_t max_message = 64u << 20;             // bytes of one whole message
  std::size_t max_frame = 16u << 20;               // payload bytes of one frame
  std::chrono::nanoseconds keep_alive = std::chrono::seconds(30);  // silence before a Ping
  std::chrono::nanoseconds handshake_time_limit = ws::kHandshakeTimeLimit;  // from the accept to the open stream
};

// `handle_connection`: serves one accepted client until it leaves or the daemon stops. Runs the
// server handshake (ws::accept_handshake) within `handshake_time_limit`, accepting whatever path,
// query or subprotocol is asked for (the answer names no subprotocol and no extension), and only a
// client that sends no Origin or a loopback one (ws::loopback_origins_only: a web page of another
// site is answered 403); a failed handshake logs "WebSocket handshake failed" with its error
// ("handshake timed out" once the limit passed) and closes. The client is written in the log as
// ws::endpoint_text gives it. After "WebSocket client connected" it answers every text message t
// with the text "echo: " + t, ignores binary messages and Pongs, lets the WebSocket stream answer
// Pings, and sends an empty Ping after `keep_alive` without any message in either direction. It
// ends on a Close ("Client requested close"), a read error including end of stream ("Read error"),
// a failed echo ("Send error") or Ping ("Ping error"), or when it finds `running` false; then it
// closes and logs "WebSocket client disconnected", exactly once. Frames over max_frame and messages
// over max_message are read errors. `socket` must use a strand (or a single-threaded executor) of
// its own; spawn this coroutine on that executor. Never throws; nobody needs to wait for it.
boost::asio::awaitable<void> handle_connection(boost::asio::ip::tcp::socket socket,
                                               boost::asio::ip::tcp::endpoint client, Running running,
                                               ConnectionLimits limits = {});

}  // namespace vyr::daemon
