// The listening side of a WebSocket server: binding the listener and the loop that takes clients
// off it. The loop logs nothing and decides nothing about stopping: the server says through its
// callbacks when to go on, where each client runs, what a client starts and how a failure is told.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>

#include "base/result.h"

namespace vyr::ws {

// 127.0.0.1 at `port`; port 0 lets the system choose one when the listener is bound.
boost::asio::ip::tcp::endpoint loopback_endpoint(std::uint16_t port = 0);

// Opens, binds and listens (backlog 128) on `endpoint`. With `reuse_address`, SO_REUSEADDR is set
// before the bind, so a server restarted on its port binds while the old connections sit in
// TIME_WAIT (a port another listener holds still refuses). Returns the listener, or the system's
// error text ("Address already in use") of the first step that fails; nothing stays open then. The
// listener's executor is `ioc`'s. Any thread.
Result<boost::asio::ip::tcp::acceptor> bind_listener(boost::asio::io_context& ioc,
                                                     const boost::asio::ip::tcp::endpoint& endpoint,
                                                     bool reuse_address = false);

// "127.0.0.1:51234": how a client's endpoint is written in a log line.
std::string endpoint_text(const boost::asio::ip::tcp::endpoint& endpoint);

struct AcceptTiming {
  std::chrono::nanoseconds wait = std::chrono::seconds(1);                // longest wait for a client
  std::chrono::nanoseconds retry_pause = std::chrono::milliseconds(100);  // pause after a failed accept
};

// Gives the executor for the next client's socket: a strand, or a single-threaded context's executor.
using ExecutorSource = std::function<boost::asio::any_io_executor()>;

// What the accept loop asks of its server. Every callback runs on the loop's executor, one at a time.
struct AcceptCallbacks {
  std::function<bool()> keep_going;  // read before every wait; false ends the loop
  ExecutorSource client_executor;    // called once per accept attempt
  // Takes an accepted client: its socket (on the executor client_executor gave) and its address.
  std::function<void(boost::asio::ip::tcp::socket, const boost::asio::ip::tcp::endpoint&)> on_client;
  // Told of every failed accept (out of descriptors, say); the loop then pauses and goes on.
  std::function<void(const boost::system::error_code&)> on_error;
};

// How the accept loop ended.
enum class AcceptEnd {
  Stopped,    // keep_going said false
  Cancelled,  // terminal cancellation reached its current wait
};

// `accept_clients`: while keep_going() says true, waits at most timing.wait for a client to be
// ready, accepts it onto a socket of client_executor() and hands it to on_client. A client that
// left before the accept is skipped silently. A failed accept goes to on_error, followed by a pause
// of timing.retry_pause, so a lasting failure (out of descriptors) does not spin. Waiting for
// readability rather than for an accept means a cancelled wait never leaves an accepted connection
// behind. Ends with Stopped on reading keep_going false, or with Cancelled, at once, when terminal
// cancellation reaches a wait or the pause; never throws for a failed accept. `listener` must stay
// open and outlive the loop, and nothing else may use it meanwhile; the loop leaves it open. Spawn
// it on a strand or a single-threaded context.
boost::asio::awaitable<AcceptEnd> accept_clients(boost::asio::ip::tcp::acceptor& listener, AcceptCallbacks callbacks,
                                                 AcceptTiming timing = {});

}  // namespace vyr::ws
