#include "platform/process.h"

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstddef>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "base/text.h"
#include "tests/support/child_watch.h"
#include "tests/support/pidfd_denied.h"
#include "tests/support/sigchld_ignored.h"
#include "tests/support/temp_dir.h"

namespace vyr {
namespace {

using namespace std::chrono_literals;

ProcessResult sh(const std::string& script, std::optional<std::chrono::milliseconds> timeout = std::nullopt,
                 bool end_with_program = false) {
  ProcessSpec spec{.program = "sh", .args = {"-c", script}};
  spec.timeout = timeout;
  spec.end_with_program = end_with_program;
  return run_process(spec);
}

// Both ways a child starts: posix_spawnp, and fork with the parent-death signal (end_with_program).
constexpr bool kBothStarts[] = {false, true};
const char* start_name(bool end_with_program) { return end_with_program ? " (forked)" : " (spawned)"; }

TEST(RunProcess, ExitStatusesAndSignals) {
  EXPECT_EQ(sh("exit 0").status, 0);
  EXPECT_EQ(sh("exit 3").status, 3);
  const auto killed = sh("kill -9 $$");
  EXPECT_EQ(killed.status, 137);
  EXPECT_EQ(killed.term_signal, 9);
}

TEST(RunProcess, SpawnFailureIsReportedNotThrown) {
  test::TempDir t;
  test::write_file(t.path() / "noexec", "#!/bin/sh\n", false);
  for (const bool forked : kBothStarts) {
    const auto run = [forked](ProcessSpec spec) {
      spec.end_with_program = forked;
      return run_process(spec).spawn_error;
    };
    EXPECT_EQ(system_error_text(run({.program = "vyr-no-such-program"})), "No such file or directory")
        << start_name(forked);
    EXPECT_EQ(run({.program = (t.path() / "noexec").string()}), EACCES) << start_name(forked);
    EXPECT_EQ(run({.program = "true", .cwd = (t.path() / "missing").string()}), ENOENT) << start_name(forked);
    // A NUL would cut the argument short: "rm\0 -rf" must never run as "rm".
    EXPECT_EQ(run({.program = "echo", .args = {std::string("a\0b", 3)}}), EINVAL) << start_name(forked);
    EXPECT_EQ(run({.program = std::string("echo\0x", 6)}), EINVAL) << start_name(forked);
  }
}

// on_start hands over the pid of the child that runs (the one its shell calls $$), and only of a
// child that started.
TEST(RunProcess, OnStartGetsTheChildsPid) {
  std::vector<pid_t> started;
  ProcessSpec spec{.program = "sh", .args = {"-c", "echo $$"}};
  spec.on_start = [&](pid_t pid) { started.push_back(pid); };
  const auto r = run_process(spec);
  ASSERT_EQ(started.size(), 1u);
  EXPECT_EQ(r.out, std::to_string(started[0]) + "\n");
  spec.program = "vyr-no-such-program";
  EXPECT_NE(run_process(spec).spawn_error, 0);
  EXPECT_EQ(started.size(), 1u);
}

TEST(RunProcess, DrainsBothPipesTogether) {
  // 1 MB to stderr before anything to stdout: reading one pipe at a time would deadlock.
  const auto r = sh("head -c 1000000 /dev/zero >&2; echo done", 20s);
  EXPECT_FALSE(r.timed_out);
  EXPECT_EQ(r.err.size(), 1000000u);
  EXPECT_EQ(r.out, "done\n");
}

TEST(RunProcess, CaptureIsBoundedButTheChildIsNotBlocked) {
  ProcessSpec spec{.program = "sh", .args = {"-c", "head -c 300000 /dev/zero; echo end >&2"}, .max_capture = 1000};
  spec.timeout = 20s;
  const auto r = run_process(spec);
  EXPECT_FALSE(r.timed_out);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out.size(), 1000u);
  EXPECT_TRUE(r.out_truncated);
  EXPECT_EQ(r.err, "end\n");
  EXPECT_FALSE(r.err_truncated);
}

TEST(RunProcess, SplitMultibyteCharacterSurvives) {
  // The euro sign's bytes arrive in two writes; decoding happens once over the whole capture.
  const auto r = sh("printf '\\342\\202'; sleep 0.05; printf '\\254'");
  EXPECT_EQ(lossy_utf8(r.out), "\xE2\x82\xAC");
}

TEST(RunProcess, ChildSignalStateIsClean) {
  signal(SIGPIPE, SIG_IGN);  // as the programs do; the child must not inherit it
  for (const bool forked : kBothStarts) {
    const auto r = sh("grep -E '^(SigIgn|SigBlk)' /proc/self/status", std::nullopt, forked);
    ASSERT_EQ(r.status, 0) << r.err;
    // SIGPIPE is signal 13: bit 0x1000 of the mask.
    const auto ign = r.out.substr(r.out.find("SigIgn:") + 7);
    const unsigned long long ign_mask = std::stoull(ign, nullptr, 16);
    EXPECT_EQ(ign_mask & 0x1000ull, 0u) << r.out << start_name(forked);
    EXPECT_NE(r.out.find("SigBlk:\t0000000000000000"), std::string::npos) << r.out << start_name(forked);
  }
}

TEST(RunProcess, ChildSeesOnlyStandardDescriptors) {
  int sv[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);  // not close-on-exec, like an accepted socket
  const int leaked = open("/dev/null", O_RDONLY);          // neither
  for (const bool forked : kBothStarts) {
    // ls itself opens one descriptor for the listing (3).
    EXPECT_EQ(sh("ls /proc/self/fd", std::nullopt, forked).out, "0\n1\n2\n3\n") << start_name(forked);
  }
  close(sv[0]);
  close(sv[1]);
  close(leaked);
}

// A program started with its standard descriptors closed gets its pipes as 0, 1 and 2: each still
// reaches the child's own standard descriptor.
TEST(RunProcess, PipesOnTheStandardDescriptorNumbers) {
  for (const bool forked : kBothStarts) {
    const std::string answer = test::run_with_sigchld_ignored([forked] {
      for (int fd = 0; fd <= 2; ++fd) ::close(fd);
      ProcessSpec spec{.program = "sh", .args = {"-c", "echo in:$(cat); echo out; echo err >&2"}, .input = "x"};
      spec.end_with_program = forked;
      const ProcessResult r = run_process(spec);
      return r.out + "|" + r.err;
    });
    EXPECT_EQ(answer, "in:x\nout\n|err\n") << start_name(forked);
  }
}

TEST(RunProcess, TimeoutKillsTheWholeGroup) {
  const auto start = std::chrono::steady_clock::now();
  const auto r = sh("sleep 100 & sleep 100", 300ms);
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_TRUE(r.timed_out);
  EXPECT_EQ(r.status, 137);
  EXPECT_LT(took, 3s);
}

TEST(RunProcess, ChildThatClosesItsOutputsStillTimesOut) {
  const auto start = std::chrono::steady_clock::now();
  const auto r = sh("exec >&- 2>&-; sleep 100", 300ms);
  EXPECT_TRUE(r.timed_out);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
}

TEST(RunProcess, StdinIsEmptyOrFed) {
  EXPECT_EQ(sh("cat").out, "");
  ProcessSpec spec{.program = "cat", .input = std::string(200000, 'x')};
  EXPECT_EQ(run_process(spec).out.size(), 200000u);
  // A child that exits without reading its input must not take the caller down with SIGPIPE.
  signal(SIGPIPE, SIG_DFL);
  ProcessSpec early{.program = "true", .input = std::string(1 << 20, 'y')};
  const auto r = run_process(early);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.input_error, 0);  // without the switch the run goes on to the child's end
  EXPECT_TRUE(r.ran());
  signal(SIGPIPE, SIG_IGN);
}

// With end_on_input_error a failed feed ends the run at once: the child is neither killed nor
// waited for, and the background reaper reaps it once it has ended, so no zombie stays.
TEST(RunProcess, InputErrorEndsTheRunAndTheChildIsReapedInTheBackground) {
  signal(SIGPIPE, SIG_DFL);  // the feeding thread still cannot be killed by it
  struct Case {
    const char* script;  // never reads its stdin
    bool lives_on;       // still runs when the run returns
  };
  const Case cases[] = {
      {"exit 0", false},
      {"echo out; exec 0<&-; exec sleep 30", true},
  };
  for (const Case& c : cases) {
    pid_t pid = -1;
    ProcessSpec spec{.program = "sh", .args = {"-c", c.script}, .input = std::string(1 << 20, 'y'),
                     .end_on_input_error = true};
    spec.on_start = [&](pid_t p) { pid = p; };
    const auto r = run_process(spec);
    EXPECT_EQ(r.input_error, EPIPE) << c.script;
    EXPECT_EQ(system_error_text(r.error()), "Broken pipe") << c.script;
    EXPECT_FALSE(r.ran()) << c.script;
    EXPECT_EQ(r.status, -1) << c.script;
    ASSERT_GT(pid, 0);
    if (c.lives_on) {
      EXPECT_TRUE(test::running(pid)) << c.script;
      ::kill(pid, SIGKILL);  // still unreaped, so still this child
    }
    EXPECT_TRUE(test::reaped(pid)) << c.script;
  }
  signal(SIGPIPE, SIG_IGN);
}

TEST(RunProcess, EnvironmentAndWorkingFolder) {
  test::TempDir t;
  for (const bool forked : kBothStarts) {
    ProcessSpec spec{.program = "sh", .args = {"-c", "echo $ONLY; pwd"}, .env = std::vector<std::string>{"ONLY=1"},
                     .cwd = t.path().string()};
    spec.end_with_program = forked;
    const auto r = run_process(spec);
    EXPECT_EQ(r.out, "1\n" + std::filesystem::canonical(t.path()).string() + "\n") << start_name(forked);
  }
}

// How the end of the child is waited for, with a pidfd and without one, gives the same results.
TEST(RunProcess, EndOfTheChildWithAndWithoutPidfd) {
  struct Case {
    const char* script;
    std::optional<std::chrono::milliseconds> timeout;
    int status;
    bool timed_out;
    std::chrono::milliseconds at_least;
  };
  const Case cases[] = {
      {"echo x; exit 3", std::nullopt, 3, false, 0ms},
      // Ends well after closing its outputs: still waited for, and its own status kept.
      {"exec >&- 2>&-; sleep 0.3; exit 4", std::nullopt, 4, false, 300ms},
      {"exec >&- 2>&-; sleep 0.3; exit 4", 10s, 4, false, 300ms},
      {"exec >&- 2>&-; sleep 100", 300ms, 137, true, 300ms},
      {"exec sleep 100", 200ms, 137, true, 200ms},
  };
  for (const bool with_pidfd : {true, false}) {
    std::thread runner([&] {
      if (!with_pidfd) {
        ASSERT_TRUE(test::deny_pidfd_open_in_this_thread());
      }
      for (const Case& c : cases) {
        const auto start = std::chrono::steady_clock::now();
        const auto r = sh(c.script, c.timeout);
        const auto took = std::chrono::steady_clock::now() - start;
        const std::string where = std::string(c.script) + (with_pidfd ? " (pidfd)" : " (no pidfd)");
        EXPECT_EQ(r.status, c.status) << where;
        EXPECT_EQ(r.timed_out, c.timed_out) << where;
        EXPECT_GE(took, c.at_least) << where;
        EXPECT_LT(took, 5s) << where;
      }
    });
    runner.join();
  }
}

TEST(RunProcess, TimeoutAfterTheLeaderExitedKillsItsDescendants) {
  // The leader exits at once; its background child holds stdout open. At the time-out the group
  // (still pinned by the unreaped leader) is killed, and the leader's own status is kept.
  const auto r = sh("sleep 100 & echo $!; exit 5", 300ms);
  EXPECT_TRUE(r.timed_out);
  EXPECT_EQ(r.status, 5);
  ASSERT_FALSE(r.out.empty());
  EXPECT_TRUE(test::ended(static_cast<pid_t>(std::stol(r.out)))) << r.out;
}

TEST(RunProcess, OnTimeoutHookAndGrace) {
  struct Case {
    const char* script;
    std::chrono::milliseconds timeout;
    int hook_signal;  // sent to the child's group by the hook; 0 sends nothing
    std::chrono::milliseconds grace;
    int calls;
    int status;
    bool timed_out;
    std::chrono::milliseconds at_least, below;
  };
  const Case cases[] = {
      // The hook ends the child within the grace: no SIGKILL, the child's own end is reported.
      {"trap 'exit 7' TERM; sleep 100 & wait", 200ms, SIGTERM, 10s, 1, 7, true, 200ms, 5s},
      {"exec sleep 100", 200ms, SIGTERM, 10s, 1, 128 + SIGTERM, true, 200ms, 5s},
      // The hook does nothing: the group is killed once the grace has passed.
      {"exec sleep 100", 200ms, 0, 400ms, 1, 137, true, 600ms, 5s},
      // Ended before the time-out: no hook.
      {"exit 2", 10s, SIGTERM, 10s, 0, 2, false, 0ms, 5s},
      // The leader has already exited; only a descendant holds the pipe: no hook, the group is killed.
      {"sleep 100 & exit 6", 200ms, SIGTERM, 10s, 0, 6, true, 200ms, 5s},
  };
  for (const Case& c : cases) {
    std::atomic<int> calls = 0;
    pid_t seen = 0;
    ProcessSpec spec{.program = "sh", .args = {"-c", c.script}};
    spec.timeout = c.timeout;
    spec.timeout_grace = c.grace;
    spec.on_timeout = [&](pid_t pid) {
      ++calls;
      seen = pid;
      if (c.hook_signal) ::kill(-pid, c.hook_signal);
    };
    const auto start = std::chrono::steady_clock::now();
    const auto r = run_process(spec);
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(calls, c.calls) << c.script;
    if (c.calls) {
      EXPECT_GT(seen, 0) << c.script;
    }
    EXPECT_EQ(r.status, c.status) << c.script;
    EXPECT_EQ(r.timed_out, c.timed_out) << c.script;
    EXPECT_GE(took, c.at_least) << c.script;
    EXPECT_LT(took, c.below) << c.script;
  }
}

// With SIGCHLD ignored the system reaps the child as it ends: how it ended is lost, and the run
// says so (ECHILD) instead of reporting an exit status of 0. Its output is still collected, and a
// time-out still kills its whole group.
TEST(RunProcess, ChildReapedBehindOurBackIsAWaitError) {
  struct Case {
    const char* program;
    const char* script;
    std::optional<std::chrono::milliseconds> timeout;
    bool with_pidfd;
    std::string summary;  // as described below
    std::string out;      // "" also for the pid of a descendant that must have been killed
  };
  const std::string lost = "ran 0, error No child processes, status -1, ";
  const Case cases[] = {
      {"sh", "exit 0", std::nullopt, true, lost + "timed out 0", ""},
      {"sh", "echo out; exit 3", std::nullopt, true, lost + "timed out 0", "out\n"},
      {"sh", "exit 0", std::nullopt, false, lost + "timed out 0", ""},
      {"sh", "echo out; exit 3", std::nullopt, false, lost + "timed out 0", "out\n"},
      {"sh", "exec sleep 100", 200ms, true, lost + "timed out 1", ""},
      {"sh", "exec sleep 100", 200ms, false, lost + "timed out 1", ""},
      // The leader is gone at once; at the time-out its descendant is killed with the group.
      {"sh", "sleep 100 & echo $!; exit 6", 300ms, true, lost + "timed out 1", ""},
      // A start failure is still a start failure.
      {"vyr-no-such-program", "", std::nullopt, true,
       "ran 0, error No such file or directory, status -1, timed out 0", ""},
  };
  for (const Case& c : cases) {
    const std::string where = std::string(c.script) + (c.with_pidfd ? " (pidfd)" : " (no pidfd)");
    const std::string answer = test::run_with_sigchld_ignored([&] {
      if (!c.with_pidfd && !test::deny_pidfd_open_in_this_thread()) return std::string("pidfd_open not denied");
      ProcessSpec spec{.program = c.program, .args = {"-c", c.script}};
      spec.timeout = c.timeout;
      const ProcessResult r = run_process(spec);
      return "ran " + std::to_string(r.ran()) + ", error " + system_error_text(r.error()) + ", status " +
             std::to_string(r.status) + ", timed out " + std::to_string(r.timed_out) + "\n" + r.out;
    });
    const std::size_t lf = answer.find('\n');
    EXPECT_EQ(answer.substr(0, lf), c.summary) << where;
    const std::string out = lf == std::string::npos ? "" : answer.substr(lf + 1);
    if (std::string_view(c.script).starts_with("sleep 100 &")) {
      ASSERT_FALSE(out.empty()) << where;
      EXPECT_TRUE(test::ended(static_cast<pid_t>(std::stol(out)))) << where << ": " << out;
    } else {
      EXPECT_EQ(out, c.out) << where;
    }
  }
}

TEST(RunProcess, NameIsLookedUpOnTheChildsPath) {
  test::TempDir t;
  std::filesystem::create_directories(t.path() / "bin");
  std::filesystem::create_directories(t.path() / "empty");
  test::write_file(t.path() / "bin" / "sh", "#!/bin/sh\necho from-child-path\n", true);
  const std::string bin = "PATH=" + (t.path() / "bin").string();
  const std::string empty = "PATH=" + (t.path() / "empty").string();
  struct Case {
    std::vector<std::string> env;
    int spawn_error;
    std::string out;
  };
  const Case cases[] = {
      {{bin}, 0, "from-child-path\n"},  // found on the child's PATH, not this process's
      {{empty}, ENOENT, ""},             // this process's PATH has sh, the child's has not
      {{"X=1"}, 0, "x\n"},              // no PATH in the environment: this process's
  };
  for (const bool forked : kBothStarts) {
    for (const Case& c : cases) {
      ProcessSpec spec{.program = "sh", .args = {"-c", "echo x"}, .env = c.env};
      spec.end_with_program = forked;
      const auto r = run_process(spec);
      EXPECT_EQ(r.spawn_error, c.spawn_error) << c.env[0] << start_name(forked);
      EXPECT_EQ(r.out, c.out) << c.env[0] << start_name(forked);
    }
  }
}

}  // namespace
}  // namespace vyr
