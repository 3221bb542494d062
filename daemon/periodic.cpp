#include "daemon/periodic.h"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/log.h"
#include "daemon/boot_clock.h"

namespace vyr::daemon {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;

const PeriodicSpec kUpdatePolling{
    .period = 6h,
    .initial_delay = 10s,
    .stop_watch = 1s,
    .tick_line = "Checking for updates...",
    .placeholder_line = "Update check placeholder",
    .outcome_line = "Already running latest version",
    .stop_line = "Update polling stopped",
};

const PeriodicSpec kTelemetrySync{
    .period = 1h,
    .initial_delay = 30s,
    .stop_watch = 1s,
    .tick_line = "Syncing telemetry...",
    .placeholder_line = "Telemetry sync placeholder",
    .outcome_line = "Telemetry sync completed",
    .stop_line = "Telemetry sync stopped",
};

namespace {

// Completes once `running` reads false: the first read at once, then one read per period.
asio::awaitable<void> stop_watch(Running running, std::chrono::nanoseconds period) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  while (running->load()) {
    timer.expires_after(period);
    co_await timer.async_wait(asio::use_awaitable);
  }
}

}  // namespace

asio::awaitable<void> run_periodic(PeriodicSpec spec, Running running) {
  const auto executor = co_await asio::this_coro::executor;
  BootTimer tick(executor);
  BootClock::time_point next = BootClock::now();  // t0: the first tick is due at once

  asio::steady_timer delay(executor, spec.initial_delay);
  co_await delay.async_wait(asio::use_awaitable);

  while (running->load()) {
    tick.expires_at(next);  // a due time already past completes at once: the burst after a stall
    const auto first = co_await (tick.async_wait(asio::use_awaitable) || stop_watch(running, spec.stop_watch));
    if (first.index() != 0) break;
    next += spec.period;
    log::info(kLogTarget, spec.tick_line);
    log::debug(kLogTarget, spec.placeholder_line);  // the update check finds no update
    log::debug(kLogTarget, spec.outcome_line);      // the sync always succeeds
  }
  log::info(kLogTarget, spec.stop_line);
}

asio::awaitable<void> poll_updates(Running running) { return run_periodic(kUpdatePolling, std::move(running)); }

asio::awaitable<void> sync_telemetry(Running running) { return run_periodic(kTelemetrySync, std::move(running)); }

}  // namespace vyr::daemon
