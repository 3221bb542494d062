// The signal state a child starts with, for every way the platform layer spawns one, and the end
// of a child bound to the thread that started it.
#include <cerrno>
#include <chrono>
#include <csignal>
#include <gtest/gtest.h>
#include <poll.h>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "platform/child_spawn.h"
#include "platform/process.h"
#include "platform/pty.h"
#include "tests/support/child_watch.h"
#include "tests/support/sigchld_ignored.h"

namespace vyr {
namespace {

// Run as the child itself, with no shell in between (a shell may reset signals of its own).
const std::vector<std::string> kShowSignals = {"grep", "-E", "^(SigIgn|SigBlk)", "/proc/self/status"};

// Runs kShowSignals on a pseudo-terminal and answers what it printed (or why it could not).
std::string show_on_pty() {
  PtyMaster pty;
  if (const int e = open_pty(24, 80, pty)) return "open_pty: " + std::to_string(e);
  pid_t pid = -1;
  if (const int e = spawn_on_pty(kShowSignals, pty.slave_path, &pid)) return "spawn: " + std::to_string(e);
  std::string out;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (std::chrono::steady_clock::now() < deadline) {
    pollfd p{pty.fd.get(), POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    char buf[1024];
    const ssize_t n = ::read(pty.fd.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;  // EIO once the child has closed the terminal
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::kill(pid, SIGKILL);  // in case it outlived the deadline; it is reaped (here or by the system) below
  while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
  }
  return out;
}

// Runs kShowSignals as a kept child with pipes and answers what it printed.
std::string show_piped() {
  PipedChild child;
  if (const int e = start_piped_child({.program = kShowSignals[0], .args = {kShowSignals.begin() + 1, kShowSignals.end()}},
                                      child)) {
    return "start: " + std::to_string(e);
  }
  child.input.reset();
  std::string out;
  char buf[1024];
  ssize_t n;
  while ((n = ::read(child.output.get(), buf, sizeof buf)) != 0) {
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  while (::waitpid(child.pid, nullptr, 0) < 0 && errno == EINTR) {
  }
  return out;
}

// "ignored <hex>, blocked <hex>" from SigIgn and SigBlk lines, SigIgn narrowed to `watched`.
std::string summary(const std::string& lines, unsigned long long watched) {
  const auto field = [&](const char* name) -> std::string {
    const std::size_t at = lines.find(name);
    if (at == std::string::npos) return "(missing)";
    const std::size_t start = lines.find_first_not_of(" \t", at + std::string(name).size());
    return lines.substr(start, lines.find_first_of("\r\n", start) - start);
  };
  const std::string ign = field("SigIgn:"), blk = field("SigBlk:");
  if (ign == "(missing)" || blk == "(missing)") return "unreadable: " + lines;
  char text[64];
  std::snprintf(text, sizeof text, "ignored %llx, blocked %llx", std::stoull(ign, nullptr, 16) & watched,
                std::stoull(blk, nullptr, 16));
  return text;
}

// Whatever this process ignores or blocks, a child of either spawner starts with SIGPIPE, SIGINT,
// SIGQUIT, SIGHUP, SIGTERM and SIGCHLD at their defaults and nothing blocked.
TEST(ChildSpawn, ChildStartsWithDefaultSignalsAndAnEmptyMask) {
  const int defaults[] = {SIGPIPE, SIGINT, SIGQUIT, SIGHUP, SIGTERM, SIGCHLD};
  unsigned long long watched = 0;
  for (const int s : defaults) watched |= 1ull << (s - 1);
  struct Case {
    const char* spawner;
    std::string (*show)();
  };
  const Case cases[] = {
      {"process runner", [] {
         return run_process({.program = kShowSignals[0], .args = {kShowSignals.begin() + 1, kShowSignals.end()}}).out;
       }},
      {"process runner, ending with the program", [] {
         ProcessSpec spec{.program = kShowSignals[0], .args = {kShowSignals.begin() + 1, kShowSignals.end()}};
         spec.end_with_program = true;
         return run_process(spec).out;
       }},
      {"pseudo-terminal", show_on_pty},
      {"piped child", show_piped},
  };
  for (const Case& c : cases) {
    // In a copy of this process that ignores SIGCHLD (the helper's doing) and the others, and
    // blocks SIGUSR1 and SIGTERM.
    const std::string lines = test::run_with_sigchld_ignored([&] {
      for (const int s : defaults) std::signal(s, SIG_IGN);
      sigset_t block;
      sigemptyset(&block);
      sigaddset(&block, SIGUSR1);
      sigaddset(&block, SIGTERM);
      sigprocmask(SIG_BLOCK, &block, nullptr);
      return c.show();
    });
    EXPECT_EQ(summary(lines, watched), "ignored 0, blocked 0") << c.spawner << ": " << lines;
  }
}

// A child started with dies_with_caller is killed (SIGKILL) when the thread that started it ends;
// one started without it lives on. One that outlives its thread past the limit fails the test and is
// killed here, so the test never waits for its sleep.
TEST(SpawnChild, ChildDiesWithTheThreadThatStartedIt) {
  constexpr std::chrono::seconds kLimit(30);
  for (const bool dies : {true, false}) {
    pid_t pid = -1;
    int error = -1;
    std::thread([&] { error = spawn_child("sleep", {"300"}, std::nullopt, std::nullopt, true, {}, pid, dies); }).join();
    ASSERT_EQ(error, 0);
    if (dies) {
      EXPECT_TRUE(test::ended(pid, kLimit))
          << "the child still runs " << kLimit.count() << " s after the thread that started it ended";
    } else {
      EXPECT_TRUE(test::running(pid));
    }
    ::kill(pid, SIGKILL);  // unreaped, so still this child; a no-op for one that has died
    int raw = 0;
    while (::waitpid(pid, &raw, 0) < 0 && errno == EINTR) {
    }
    EXPECT_TRUE(WIFSIGNALED(raw) && WTERMSIG(raw) == SIGKILL) << "dies with caller " << dies << ", status " << raw;
  }
}

}  // namespace
}  // namespace vyr
