// A clock that keeps counting while the computer sleeps, for timers whose schedule should follow
// the wall of time rather than the time the process was awake.
#pragma once

#include <chrono>
#include <ctime>

#include <boost/asio/basic_waitable_timer.hpp>

namespace vyr::daemon {

// CLOCK_BOOTTIME: monotonic like steady_clock, but suspend counts. Usable wherever a C++ clock is.
struct BootClock {
  using duration = std::chrono::nanoseconds;
  using rep = duration::rep;
  using period = duration::period;
  using time_point = std::chrono::time_point<BootClock>;
  static constexpr bool is_steady = true;

  static time_point now() noexcept {
    timespec ts{};
    clock_gettime(CLOCK_BOOTTIME, &ts);
    return time_point(std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec));
  }
};

// An Asio timer on BootClock. Asio arms its one kernel timer on CLOCK_MONOTONIC for the earliest
// timer of any clock and then checks every clock's queue, so a BootTimer that fell due during a
// suspend fires at the next wake-up of the event loop after resume (within about a second while the
// daemon's one-second stop watches run).
using BootTimer = boost::asio::basic_waitable_timer<BootClock>;

}  // namespace vyr::daemon
