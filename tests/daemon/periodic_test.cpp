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
#include <string>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <thread>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include "tests/support/log_capture.h"

extern char** environ;

namespace vyr::daemon {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using test::LogLine;

constexpr const char* kTick = "Checking for updates...";
constexpr const char* kStop = "Update polling stopped";
// Timers never fire early; they may run this much late beside other tests (the sanitized tests run
// side by side), and the schedule test adds what its loop was measured to be held back by on a
// loaded machine. The periods below are long enough that a wrong schedule is later still.
constexpr std::int64_t kLateMs = 250;
constexpr std::chrono::milliseconds kStopWatch = 100ms;

PeriodicSpec short_spec(std::chrono::milliseconds delay, std::chrono::milliseconds period) {
  PeriodicSpec spec = kUpdatePolling;
  spec.initial_delay = delay;
  spec.period = period;
  spec.stop_watch = kStopWatch;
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

// How late the event loop runs its timers: a probe timer on the same io_context, re-armed every
// 20 ms, keeps the largest lateness it sees. A loaded machine that holds the loop's thread back
// delays every timer of the loop alike, so a tick may be this much later than its schedule allows.
class LoopLateness {
 public:
  explicit LoopLateness(asio::io_context& ioc) : timer_(ioc) { arm(); }
  // Ends the probe; call it on the loop's thread.
  void stop() {
    stopped_ = true;
    timer_.cancel();
  }
  // The largest lateness seen, in milliseconds; read it once the loop has ended.
  std::int64_t max_ms() const { return std::chrono::duration_cast<std::chrono::milliseconds>(max_).count(); }

 private:
  void arm() {
    timer_.expires_after(20ms);
    timer_.async_wait([this](const boost::system::error_code& ec) {
      if (ec || stopped_) return;
      max_ = std::max(max_, std::chrono::steady_clock::now() - timer_.expiry());
      arm();
    });
  }
  asio::steady_timer timer_;
  bool stopped_ = false;
  std::chrono::steady_clock::duration max_{};
};

TEST(DaemonPeriodic, ScheduleFlagAndCancellation) {
  enum class Act { ClearFlag, Cancel };
  struct Case {
    const char* name;
    std::chrono::milliseconds delay, period;
    Act act;
    std::chrono::milliseconds act_at;  // when the flag is cleared or the task cancelled, on the loop
    std::vector<std::int64_t> ticks_ms;  // due times of the tick lines served before act_at
    std::optional<std::int64_t> stop_from_ms;  // earliest time of the stop line; none: no stop line
  } cases[] = {
      // Later ticks follow t0, not the first served tick: 500, 1000, 2000, never 1500. The stop
      // watch (100 ms here) sees the flag.
      {"ticks at D, P, 2P", 500ms, 1000ms, Act::ClearFlag, 2300ms, {500, 1000, 2000}, 2300},
      // The flag is not read during the delay, but right after it, before the overdue tick.
      {"flag cleared during the delay", 300ms, 1000ms, Act::ClearFlag, 100ms, {}, 300},
      {"cancelled while waiting for a tick", 300ms, 1000ms, Act::Cancel, 500ms, {300}, {}},
      {"cancelled during the delay", 300ms, 1000ms, Act::Cancel, 100ms, {}, {}},
  };
  // Cancellation ends the task in the loop's turn that emits it; this much allows for the loop's
  // own work around it.
  constexpr std::int64_t kAtOnceMs = 100;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::LogCapture capture;
    asio::io_context ioc;
    auto running = make_running();
    asio::cancellation_signal cancel;
    LoopLateness lateness(ioc);
    asio::steady_timer act(ioc);
    // t0 is taken when the task first runs; note the time on the loop's thread right before that.
    // Every time below is taken on the loop's thread, so a stalled loop shows in `lateness`.
    std::int64_t start = 0, acted = 0, ended = 0;
    std::promise<void> finished;
    asio::post(ioc, [&] {
      start = test::realtime_micros();
      asio::co_spawn(ioc, run_periodic(short_spec(c.delay, c.period), running),
                     asio::bind_cancellation_slot(cancel.slot(), [&](std::exception_ptr) {
                       ended = test::realtime_micros();
                       act.cancel();
                       lateness.stop();
                       finished.set_value();
                     }));
      act.expires_after(c.act_at);
      act.async_wait([&](const boost::system::error_code& ec) {
        if (ec) return;
        acted = test::realtime_micros();
        if (c.act == Act::ClearFlag) {
          running->store(false);
        } else {
          cancel.emit(asio::cancellation_type::terminal);
        }
      });
    });
    std::thread loop([&] { ioc.run(); });
    // Only a task that never ends waits this long.
    if (finished.get_future().wait_for(60s) != std::future_status::ready) {
      ioc.stop();
      loop.join();
      FAIL() << "the task did not end";
    }
    loop.join();
    const std::int64_t late_ms = lateness.max_ms();
    const std::int64_t acted_ms = (acted - start) / 1000;
    SCOPED_TRACE("the loop ran up to " + std::to_string(late_ms) + " ms late; acted at " + std::to_string(acted_ms));
    if (c.act == Act::Cancel) {
      EXPECT_LT((ended - acted) / 1000, kAtOnceMs + late_ms) << "cancellation ends the task at once";
    }

    const auto lines = capture.lines();
    const auto ticks = offsets_ms(lines, start, kTick);
    // A loop held back past act_at may find a later tick due as well when it acts: such a tick may
    // be served or not, but only one that fell due before the act ran.
    ASSERT_GE(ticks.size(), c.ticks_ms.size());
    for (std::size_t i = 0; i < ticks.size(); ++i) {
      const std::int64_t due = i < c.ticks_ms.size() ? c.ticks_ms[i]
                               : i == 0               ? c.delay.count()
                                                      : static_cast<std::int64_t>(i) * c.period.count();
      if (i >= c.ticks_ms.size()) EXPECT_LE(due, acted_ms) << "tick " << i << " was not due before the act";
      EXPECT_GE(ticks[i], due) << "tick " << i;
      EXPECT_LT(ticks[i], due + kLateMs + late_ms) << "tick " << i;
    }
    const auto stops = offsets_ms(lines, start, kStop);
    if (c.stop_from_ms) {
      ASSERT_EQ(stops.size(), 1u);
      EXPECT_GE(stops[0], *c.stop_from_ms);
      // Seen by the stop watch after the flag is cleared, or right after the delay.
      EXPECT_LT(stops[0], std::max(*c.stop_from_ms, acted_ms) + kStopWatch.count() + kLateMs + late_ms);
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
