/*
 * Routes each arriving stop signal to a receiver that logs it and clears the shared flag through
 * RUNNING_FLAG, then rearms the wait, so every receiver runs on a thread serving the set's
 * io_context and none runs in signal context.
 */
#include "daemon/stop_signals.h"

#include <csignal>
#include <string>

#include "base/log.h"
#include "daemon/running.h"

namespace vyr::daemon {

namespace {

void clear_running_flag() {
  // An empty slot yields null, so a signal arriving before the fill changes nothing.
  if (const Running flag = RUNNING_FLAG.get()) flag->store(false);
}

}  // namespace

bool console_ctrl_handler(std::uint32_t event) {
  // console_event_of only ever produces 0 to 2, so this rejects only outside callers.
  if (event > 2) return false;
  log::info(kSignalLogTarget, "Console control event " + std::to_string(event) + " received, shutting down");
  clear_running_flag();
  return true;
}

int console_event_of(int signal_number) {
  switch (signal_number) {
    case SIGINT: return 0;
    case SIGQUIT: return 1;
    case SIGHUP: return 2;
    default: return -1;
  }
}

bool add_stop_signals(boost::asio::signal_set& signals) {
  bool all_added = true;
  for (const int signal_number : {SIGINT, SIGQUIT, SIGHUP, SIGTERM}) {
    boost::system::error_code ec;
    signals.add(signal_number, ec);
    if (ec) all_added = false;
  }
  if (!all_added) log::warn(kSignalLogTarget, "Failed to set console control handler");
  return all_added;
}

void wait_ctrl_c(boost::asio::signal_set& signals) {
  signals.async_wait([&signals](const boost::system::error_code& ec, int signal_number) {
    if (ec) return;  // the set was cancelled or is going away
    if (const int event = console_event_of(signal_number); event >= 0) {
      console_ctrl_handler(static_cast<std::uint32_t>(event));
    } else {
      log::info(kSignalLogTarget, "Termination signal received, shutting down");
      clear_running_flag();
    }
    // Rearms for the next signal; a cancelled or destroyed set ends the chain at the early return
    // above.
    wait_ctrl_c(signals);
  });
}

}  // namespace vyr::daemon
