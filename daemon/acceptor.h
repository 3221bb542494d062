// The daemon's acceptor task: takes clients off the listener until the daemon stops.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "daemon/connection.h"
#include "daemon/running.h"
#include "net/ws/listener.h"

namespace vyr::daemon {

// `run_acceptor`: logs "WebSocket acceptor started", then runs the accept loop (ws::accept_clients)
// while `running` reads true: each client gets "WebSocket connection accepted" (DEBUG) and
// `handle_connection` on the executor that `connection_executor` gives (nobody waits for it). A
// failed accept is logged ("Accept error") while `running` still reads true; the loop pauses
// timing.retry_pause after it, so a lasting failure (out of descriptors) does not spin. On reading
// `running` false it logs "WebSocket acceptor stopped" and closes the listener. Terminal
// cancellation ends it at its current wait, silently, and closes the listener too. Spawn it on a
// strand or a single-threaded context.
boost::asio::awaitable<void> run_acceptor(boost::asio::ip::tcp::acceptor listener, Running running,
                                          ws::ExecutorSource connection_executor, ws::AcceptTiming timing = {},
                                          ConnectionLimits limits = {});

}  // namespace vyr::daemon
