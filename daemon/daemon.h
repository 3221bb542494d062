// The daemon process: its entry, its main body and the port file.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/signal_set.hpp>

#include "base/result.h"
#include "base/version.h"  // kVersion
#include "net/ws/io_pool.h"

namespace vyr::daemon {

inline constexpr std::string_view kPortFileName = "daemon-port.txt";

// Writes `port` in decimal digits, nothing else, to daemon-port.txt in the app-data folder,
// creating the folder (its failure ignored). The file is replaced whole (write_file_atomically, mode
// 0666 less the umask): whatever stood at the name, a symbolic link too, is replaced and never
// written through. When the folder cannot be determined nothing is written or logged; when the
// write fails, WARN "Failed to write daemon port file" with path= and error=. Never throws.
void write_port_file(std::uint16_t port);

// `daemon_main`: the daemon's main body, run on the calling (main) thread while the pool's threads
// run its contexts; its own tasks go on the pool's first context, connections spread over all. In
// order: installs the logger (colour from NO_COLOR), logs the banner and the runtime check,
// binds `listen_on`, logs the port, creates `running`, starts the acceptor, writes the port file,
// starts poll_updates and then sync_telemetry, fills RUNNING_FLAG, adds the stop signals to
// `signals` and starts listening on it, logs "Daemon ready. Waiting for shutdown signal...", then
// reads `running` every 500 ms. Once it reads false: "Shutting down gracefully...", cancels the
// acceptor, the poller and the sync, waits for all three, logs "VYR Daemon stopped" and returns
// Done. Connections are neither cancelled nor awaited. Returns the failure text when the listener
// cannot be bound ("Failed to bind WebSocket server: Address already in use"); nothing after the
// bind happens then. `signals` must belong to the pool and outlive this call: destroying it
// restores the signals' default actions.
Status daemon_main(ws::IoPool& pool, boost::asio::signal_set& signals, const boost::asio::ip::tcp::endpoint& listen_on);

// `daemon_entry`: the process. Ignores SIGPIPE, builds the run time (an IoPool with one thread
// per processor the process may run on), runs daemon_main on 127.0.0.1 with a system-chosen
// port, then stops the run time, dropping the connections still open, without letting a late
// stop signal end the process. Returns the exit status: 0 after a normal stop; 1 after writing "Error: " and the
// debug-quoted failure to stderr, or "Failed building the Runtime" when the run time cannot start.
int daemon_entry();

}  // namespace vyr::daemon
