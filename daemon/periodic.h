// The daemon's two periodic background tasks: the update poller and the telemetry sync. Both are
// placeholders: a tick logs what it would do and contacts nothing.
#pragma once

#include <chrono>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "daemon/running.h"

namespace vyr::daemon {

// The constants of one periodic task.
struct PeriodicSpec {
  std::chrono::nanoseconds period;         // ticks fall at t0, t0 + period, t0 + 2 period, ...
  std::chrono::nanoseconds initial_delay;  // the first tick is served after this delay
  std::chrono::nanoseconds stop_watch;     // how often the flag is read while waiting for a tick
  std::string_view tick_line;              // INFO on every tick
  std::string_view placeholder_line;       // DEBUG on every tick
  std::string_view outcome_line;           // DEBUG on every tick
  std::string_view stop_line;              // INFO when the task sees `running` false
};

// The update poller: every 6 hours, first after 10 seconds.
extern const PeriodicSpec kUpdatePolling;
// The telemetry sync: every hour, first after 30 seconds.
extern const PeriodicSpec kTelemetrySync;

// Runs one periodic task. t0 is taken on BootClock when the task starts; then it waits
// spec.initial_delay without reading the flag, and loops: reads `running` (false: stop line, end),
// then waits for the next tick or for its stop watch to read `running` false, whichever comes first.
// A tick logs the tick line (and the two DEBUG lines) and schedules the next one at t0 + k period,
// so ticks missed during a stall or a suspend come back to back, each with its lines, and the
// schedule stays on t0. Cancellation (terminal) ends the task at its current wait, without the stop
// line. Run it on a strand or a single-threaded executor; it shares only `running` and the logger.
boost::asio::awaitable<void> run_periodic(PeriodicSpec spec, Running running);

// `poll_updates`: run_periodic with kUpdatePolling.
boost::asio::awaitable<void> poll_updates(Running running);

// `sync_telemetry`: run_periodic with kTelemetrySync.
boost::asio::awaitable<void> sync_telemetry(Running running);

}  // namespace vyr::daemon
