// A WebSocket server's side of an accepted connection up to the first message: the stream over the
// socket, set up the same for every server, and the opening handshake with the server's own check
// of the upgrade request.
#pragma once

#include <cstddef>
#include <functional>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <boost/system/error_code.hpp>

#include "net/ws/frame_guard.h"

namespace vyr::ws {

// A server connection's stream: WebSocket over the frame guard over TCP.
using ServerStream = boost::beast::websocket::stream<FrameGuard<boost::beast::tcp_stream>>;

// The limits a server stream enforces on what it reads.
struct StreamLimits {
  std::size_t max_message;  // bytes of one whole message
  std::size_t max_frame;    // payload bytes of one frame
};

// Builds the stream over an accepted socket: TCP_NODELAY on (a failure ignored), the frame guard at
// limits.max_frame, messages bounded by limits.max_message, no time-outs and no pings of the
// WebSocket library's own (the server keeps its connections alive itself), written messages never
// cut into fragments. The stream takes the socket's executor. Never throws.
ServerStream make_server_stream(boost::asio::ip::tcp::socket socket, const StreamLimits& limits);

// The client's HTTP upgrade request, headers only, as the handshake read it.
using UpgradeRequest = boost::beast::http::request<boost::beast::http::empty_body>;

// Judges an upgrade request before anything else does: true accepts it (the WebSocket rules are
// applied next), false refuses it.
using RequestCheck = std::function<bool(const UpgradeRequest&)>;

// The error a handshake fails with when the server's check refused the request.
// Its message: "The WebSocket upgrade request was refused".
boost::system::error_code request_refused_error();

// `accept_handshake`: the server's opening handshake on a fresh stream, without a time-out. Reads
// the request (its head at most 1536 bytes, the WebSocket stream's own bound; no body), hands it to
// `check`, and then: accepted, answers as the WebSocket stream does (101 naming no subprotocol and
// no extension, or 4xx for a request that breaks the rules) — bytes the client sent right behind
// its request are kept for the first read; refused, answers "403 Forbidden" with no body and fails
// with request_refused_error(). Returns the empty code once the stream is open, else the failure (a
// client that leaves before sending a byte: websocket::error::closed; one that leaves halfway
// through its request: http::error::partial_message). The caller closes the socket after a failure.
// Run it on the stream's executor, where `check` runs too; no other operation may use the stream
// until it completes.
boost::asio::awaitable<boost::system::error_code> accept_handshake(ServerStream& stream, RequestCheck check);

}  // namespace vyr::ws
