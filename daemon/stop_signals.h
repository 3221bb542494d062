// The daemon's stop signals, the Linux stand-ins for the console control events: SIGINT is event 0
// (Ctrl+C), SIGQUIT event 1 (Ctrl+Break), SIGHUP event 2 (the console window closed); SIGTERM
// stops the daemon the same way. Lines go to the target "vyr_daemon::windows_signal".
#pragma once

#include <cstdint>
#include <string_view>

#include <boost/asio/signal_set.hpp>

namespace vyr::daemon {

inline constexpr std::string_view kSignalLogTarget = "vyr_daemon::windows_signal";

// `console_ctrl_handler`: receives console control event `event`. Events above 2 are not ours:
// returns false without a line. Otherwise logs "Console control event N received, shutting down",
// sets the flag in RUNNING_FLAG to false when the slot is filled, and returns true. Thread-safe;
// never call it from a signal handler (it logs).
bool console_ctrl_handler(std::uint32_t event);

// The console control event a stop signal stands for (SIGINT 0, SIGQUIT 1, SIGHUP 2); -1 for any
// other signal.
int console_event_of(int signal_number);

// Adds SIGINT, SIGQUIT, SIGHUP and SIGTERM to `signals`. Returns false, after logging WARN "Failed to
// set console control handler", when any of them cannot be added; those that could are kept.
bool add_stop_signals(boost::asio::signal_set& signals);

// `wait_ctrl_c`: the stop-signal listener. Waits on `signals` and hands each signal that arrives to
// its receiver (console_ctrl_handler for the console events; for SIGTERM the line "Termination
// signal received, shutting down" and the flag cleared), then waits again, until the set is
// cancelled or destroyed. Signals are taken in by Asio's own handler and delivered on a thread
// running the set's io_context, so nothing is logged in signal context. Returns at once.
void wait_ctrl_c(boost::asio::signal_set& signals);

}  // namespace vyr::daemon
