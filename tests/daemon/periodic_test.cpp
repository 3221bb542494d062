// The periodic tasks' schedule: ticks at t0 + D, t0 + P, t0 + 2P; how the flag, cancellation and a
// stall (the process stopped, as in a suspend) end or shift them.
#include "daemon/periodic.h"

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <future>
#include <gtest/gtest.h>
#include <optional>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <thread>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_future.hpp>

#include "tests/support/log_capture.h"

extern char** environ;

namespace vyr::daemon {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using test::LogLine;

constexpr const char* kTick = "Checking for updates...";
constexpr const char* kStop = "Update polling stopped";
// Timers never fire early; a loaded machine (the sanitized tests run side by side) may run them
// this much late. The periods below are long enough that a wrong schedule is later still.
constexpr std::int64_t kLateMs = 250;

PeriodicSpec short_spec(std::chrono::milliseconds delay, std::chrono::milliseconds period) {
  PeriodicSpec spec = kUpdatePolling;
  spec.initial_delay = delay;
  spec.period = period;
  spec.stop_watch = 100ms;
  return spec;
}

// Milliseconds after `start` of each line containing `what`.
std::vector<std::int64_t> offsets_ms(const std::vector<LogLine>& lines, std::int64_t start, const char* what) {
  std::vector<std::int64_t> out;
  for (const auto& l : lines) {
    if (l.has(what)) out.push_back((l.micros - start) / 1000);
  }
  return out;
}

TEST(DaemonPeriodic, ScheduleFlagAndCancellation) {
  struct Case {
    const char* name;
    std::chrono::milliseconds delay, period;
    std::optional<std::chrono::milliseconds> clear_flag_at, cancel_at;
    std::vector<std::int64_t> ticks_ms;  // due times of the expected tick lines
    std::optional<std::pair<std::int64_t, std::int64_t>> stop_ms;  // window of the stop line; none: no line
  } cases[] = {
      // Later ticks follow t0, not the first served tick: 300, 1000, 2000, never 1300. The stop
      // watch (100 ms here) sees the flag.
      {"ticks at D, P, 2P", 300ms, 1000ms, 2300ms, {}, {300, 1000, 2000}, std::pair{2300, 2400 + kLateMs}},
      // The flag is not read during the delay, but right after it, before the overdue tick.
      {"flag cleared during the delay", 300ms, 1000ms, 100ms, {}, {}, std::pair{300, 300 + kLateMs}},
      {"cancelled while waiting for a tick", 300ms, 1000ms, {}, 500ms, {300}, {}},
      {"cancelled during the delay", 300ms, 1000ms, {}, 100ms, {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::LogCapture capture;
    asio::io_context ioc;
    auto running = make_running();
    asio::cancellation_signal cancel;
    // t0 is taken when the task first runs; note the time on the loop's thread right before that.
    std::int64_t start = 0;
    std::future<void> done;
    std::promise<void> started;
    asio::post(ioc, [&] {
      start = test::realtime_micros();
      done = asio::co_spawn(ioc, run_periodic(short_spec(c.delay, c.period), running),
                            asio::bind_cancellation_slot(cancel.slot(), asio::use_future));
      started.set_value();
    });
    std::thread loop([&] { ioc.run(); });
    started.get_future().wait();
    if (c.clear_flag_at) {
      std::this_thread::sleep_for(*c.clear_flag_at);
      running->store(false);
    } else {
      std::this_thread::sleep_for(*c.cancel_at);
      asio::post(ioc, [&] { cancel.emit(asio::cancellation_type::terminal); });
    }
    ASSERT_EQ(done.wait_for(3s), std::future_status::ready);
    const std::int64_t ended_ms = (test::realtime_micros() - start) / 1000;
    if (c.cancel_at) {
      EXPECT_LT(ended_ms, c.cancel_at->count() + kLateMs) << "cancellation ends the task at once";
    }
    loop.join();

    const auto lines = capture.lines();
    const auto ticks = offsets_ms(lines, start, kTick);
    ASSERT_EQ(ticks.size(), c.ticks_ms.size());
    for (std::size_t i = 0; i < ticks.size(); ++i) {
      EXPECT_GE(ticks[i], c.ticks_ms[i]) << "tick " << i;
      EXPECT_LT(ticks[i], c.ticks_ms[i] + kLateMs) << "tick " << i;
    }
    const auto stops = offsets_ms(lines, start, kStop);
    if (c.stop_ms) {
      ASSERT_EQ(stops.size(), 1u);
      EXPECT_GE(stops[0], c.stop_ms->first);
      EXPECT_LT(stops[0], c.stop_ms->second);
      EXPECT_TRUE(lines.back().has(kStop)) << "nothing after the stop line";
    } else {
      EXPECT_TRUE(stops.empty()) << "a cancelled task has no stop line";
    }
  }
}

std::size_t count_of(const std::string& text, std::string_view what) {
  std::size_t n = 0;
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++n;
  return n;
}

// Reads the child's output until `what` has appeared `count` times or `limit` has passed.
bool read_until(int fd, std::string& out, std::string_view what, std::chrono::milliseconds limit,
                std::size_t count = 1) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (count_of(out, what) < count) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    char buf[4096];
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) return false;
    out.append(buf, static_cast<std::size_t>(n));
  }
  return true;
}

// A process stopped for a while (SIGSTOP, SIGCONT), as the computer is in a suspend: the ticks
// that fell due meanwhile come back to back after it resumes, each with its line, and the later
// ones stay on the schedule from t0.
TEST(DaemonPeriodic, OverdueTicksComeInABurstAfterAStall) {
  constexpr std::int64_t kDelay = 100, kPeriod = 1000, kResumeAt = 2500;
  const char* argv[] = {VYR_PERIODIC_PROBE, "100", "1000", nullptr};
  int out[2], in[2];
  ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
  ASSERT_EQ(::pipe2(in, O_CLOEXEC), 0);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
  pid_t pid = 0;
  ASSERT_EQ(posix_spawn(&pid, argv[0], &actions, nullptr, const_cast<char**>(argv), environ), 0);
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  ::close(in[0]);

  // Stop it once it has served its first tick; continue it at t0 + 2500 ms, between the ticks due
  // at 2000 and 3000; end it after the tick due at 4000.
  std::string output;
  const bool first_tick = read_until(out[0], output, kTick, 10s);
  std::int64_t resumed = 0;
  if (first_tick) {
    ::kill(pid, SIGSTOP);
    const auto lines = test::parse_log(output);
    const std::int64_t resume_at = lines.front().micros + kResumeAt * 1000;
    std::this_thread::sleep_for(std::chrono::microseconds(std::max<std::int64_t>(0, resume_at - test::realtime_micros())));
    resumed = test::realtime_micros();
    ::kill(pid, SIGCONT);
    read_until(out[0], output, kTick, 10s, 5);
  }
  ::close(in[1]);  // the probe clears its flag
  read_until(out[0], output, kStop, 10s);
  ::close(out[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  ASSERT_TRUE(first_tick) << output;
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << output;

  const auto lines = test::parse_log(output);
  ASSERT_TRUE(lines.front().has("probe started")) << output;
  const std::int64_t t0 = lines.front().micros;
  const auto ticks = offsets_ms(lines, t0, kTick);
  const std::int64_t resumed_ms = (resumed - t0) / 1000;
  ASSERT_LT(resumed_ms, 3 * kPeriod - kLateMs) << "the machine is too slow for this test\n" << output;
  // 100; 1000 and 2000 overdue; 3000, 4000 on schedule.
  ASSERT_GE(ticks.size(), 5u) << output;
  EXPECT_GE(ticks[0], kDelay);
  EXPECT_GE(ticks[1], resumed_ms - 5) << output;
  EXPECT_LT(ticks[2] - ticks[1], kLateMs) << "the overdue ticks come back to back\n" << output;
  for (std::size_t i = 3; i <= 4; ++i) {
    const std::int64_t due = static_cast<std::int64_t>(i) * kPeriod;
    EXPECT_GE(ticks[i], due) << "tick " << i << "\n" << output;
    EXPECT_LT(ticks[i], due + kLateMs) << "tick " << i << " stays on the schedule from t0\n" << output;
  }
}

}  // namespace
}  // namespace vyr::daemon
