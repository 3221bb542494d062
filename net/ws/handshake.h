// A WebSocket server's side of an accepted connection up to the first message: the stream over the
// socket, set up the same for every server, and the opening handshake with the server's own check
// of the upgrade request.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <string_view>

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
// cut into fragments, the closing handshake's teardown as `teardown` says (frame_guard.h). The
// stream takes the socket's executor. Never throws.
ServerStream make_server_stream(boost::asio::ip::tcp::socket socket, const StreamLimits& limits,
                                Teardown teardown = Teardown::Forward);

// The client's HTTP upgrade request, headers only, as the handshake read it.
using UpgradeRequest = boost::beast::http::request<boost::beast::http::empty_body>;

// The error a handshake fails with when the server's check refused the request without a reason of
// its own. Its message: "The WebSocket upgrade request was refused".
boost::system::error_code request_refused_error();

// A request check's answer. Accepts: true, or the empty code. Refuses: false (the handshake then
// fails with request_refused_error()), or the code the handshake fails with.
class RequestVerdict {
 public:
  // Implicit, so that a check answers with a plain bool or code.
  RequestVerdict(bool accepted);
  RequestVerdict(const boost::system::error_code& refusal);

  bool accepted() const { return !refusal_; }
  // The empty code when accepted.
  const boost::system::error_code& refusal() const { return refusal_; }

 private:
  boost::system::error_code refusal_;
};

// Judges an upgrade request before anything else does: an accepted request goes on to the
// WebSocket rules, a refused one is answered 403 (see accept_handshake).
using RequestCheck = std::function<RequestVerdict(const UpgradeRequest&)>;

// `is_loopback_origin`: true when `origin`, an Origin header's value, names a page served from this
// machine's loopback: "http" or "https", then "://", then a host that is "localhost", an IPv4
// loopback literal (four decimal numbers 0-255 without leading zeros, the first 127) or "[::1]",
// then optionally ":" and one or more ASCII digits, and nothing else. Scheme and host compare ASCII
// case-insensitively. "null" (what sandboxed frames and local files send) is none, and so is any
// other site, however much of a loopback name it starts with. Pure; any thread.
bool is_loopback_origin(std::string_view origin);

// The error a handshake fails with when loopback_origins_only refused the request.
// Its message: "origin not allowed".
boost::system::error_code origin_not_allowed_error();

// `loopback_origins_only`: the request check of a server that listens on the loopback for this
// machine's own programs. Accepts a request without an Origin header (a local tool sends none) and
// one whose every Origin header is a loopback origin (is_loopback_origin); refuses any other with
// origin_not_allowed_error(), so that a web page of another site, which the browser lets open a
// WebSocket to any address, is kept out. Pure; any thread.
RequestVerdict loopback_origins_only(const UpgradeRequest& request);

// How long a client has to complete its opening handshake: a connection that has not done so by
// then is dropped, so that silent clients cannot hold the program's descriptors.
inline constexpr std::chrono::seconds kHandshakeTimeLimit{10};

// The error a handshake fails with when its time limit passed first. Its message:
// "handshake timed out".
boost::system::error_code handshake_timed_out_error();

// `accept_handshake`: the server's opening handshake on a fresh stream, within `time_limit` from
// the call. Reads the request (its head at most 1536 bytes, the WebSocket stream's own bound; no
// body), hands it to `check`, and then: accepted, answers as the WebSocket stream does (101 naming
// no subprotocol and no extension, or 4xx for a request that breaks the rules) — bytes the client
// sent right behind its request are kept for the first read; refused, answers "403 Forbidden" with
// "Connection: close" and no body, and fails with the check's refusal. Returns the empty code once
// the stream is open, with no time limit left on it (an open client may stay silent), else the
// failure (a client that leaves before sending a byte: websocket::error::closed; one that leaves
// halfway through its request: http::error::partial_message; the time limit passed, the socket
// then already closed: handshake_timed_out_error()). The caller closes the socket after a failure.
// Run it on the stream's executor, where `check` runs too; no other operation may use the stream
// until it completes.
boost::asio::awaitable<boost::system::error_code> accept_handshake(
    ServerStream& stream, RequestCheck check, std::chrono::nanoseconds time_limit = kHandshakeTimeLimit);

}  // namespace vyr::ws
