// The daemon's loopback listener and the acceptor task that takes clients off it.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <variant>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "daemon/connection.h"
#include "daemon/running.h"

namespace vyr::daemon {

// Where the daemon listens: 127.0.0.1, a port the system chooses.
boost::asio::ip::tcp::endpoint default_listen_endpoint();

// Opens, binds and listens (backlog 128) on `endpoint`. Returns the listener, or the system's error
// text ("Address already in use") when any step fails. The listener's executor is `ioc`'s.
std::variant<boost::asio::ip::tcp::acceptor, std::string> bind_listener(boost::asio::io_context& ioc,
                                                                        const boost::asio::ip::tcp::endpoint& endpoint);

struct AcceptorTiming {
  std::chrono::nanoseconds wait = std::chrono::seconds(1);                // longest wait for a client
  std::chrono::nanoseconds retry_pause = std::chrono::milliseconds(100);  // pause after a failed accept
};

// Gives the executor for the next connection: a strand, or a single-threaded context's executor.
using ConnectionExecutors = std::function<boost::asio::any_io_executor()>;

// `run_acceptor`: logs "WebSocket acceptor started", then while `running` reads true waits at most
// timing.wait for a client and starts `handle_connection` for it on the executor that
// `connection_executor` gives (nobody waits for it). A failed accept is logged ("Accept error") while `running` still reads true and
// followed by a pause of timing.retry_pause, so a lasting failure (out of descriptors) does not spin.
// On reading `running` false it logs "WebSocket acceptor stopped" and closes the listener. Terminal
// cancellation ends it at its current wait, silently, and closes the listener too. Spawn it on a
// strand or a single-threaded context.
boost::asio::awaitable<void> run_acceptor(boost::asio::ip::tcp::acceptor listener, Running running,
                                          ConnectionExecutors connection_executor, AcceptorTiming timing = {},
                                          ConnectionLimits limits = {});

}  // namespace vyr::daemon
