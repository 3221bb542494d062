// A child kept running with pipes, the SIGPIPE guard around writes to it, and the background reaper
// that ends and reaps it.
#include <cerrno>
#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <filesystem>
#include <gtest/gtest.h>
#include <string>
#include <thread>
#include <unistd.h>

#include "base/text.h"
#include "platform/process.h"
#include "tests/support/child_watch.h"
#include "tests/support/pidfd_denied.h"
#include "tests/support/temp_dir.h"

namespace vyr {
namespace {

using namespace std::chrono_literals;

// Reads fd to its end.
std::string read_all(int fd) {
  std::string text;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(fd, buf, sizeof buf)) != 0) {
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) break;
    text.append(buf, static_cast<std::size_t>(n));
  }
  return text;
}

std::string link_of(const std::string& path) {
  std::error_code ec;
  return std::filesystem::read_symlink(path, ec).string();
}

// The child talks over the two pipes, leads its own group, keeps our stderr and sees no other
// descriptor; our ends are close-on-exec.
TEST(PipedChild, TalksOverTwoPipesInItsOwnGroup) {
  PipedChild child;
  const std::string script = "read line; echo \"got $line\"; ls /proc/self/fd; readlink /proc/self/fd/2";
  ASSERT_EQ(start_piped_child({.program = "sh", .args = {"-c", script}}, child), 0);
  EXPECT_EQ(::getpgid(child.pid), child.pid);
  for (const int fd : {child.input.get(), child.output.get()}) {
    EXPECT_TRUE(::fcntl(fd, F_GETFD) & FD_CLOEXEC);
    EXPECT_FALSE(::fcntl(fd, F_GETFL) & O_NONBLOCK);
  }
  ASSERT_TRUE(write_all(child.input.get(), "hello\n"));
  child.input.reset();
  // ls opens one descriptor for the listing (3).
  EXPECT_EQ(read_all(child.output.get()), "got hello\n0\n1\n2\n3\n" + link_of("/proc/self/fd/2") + "\n");
  reap_in_background(child.pid);
  EXPECT_TRUE(test::reaped(child.pid));
}

TEST(PipedChild, StartFailuresAreErrnosAndLeaveNothing) {
  struct Case {
    PipedChildSpec spec;
    int error;
  };
  const Case cases[] = {
      {{.program = "vyr-no-such-program"}, ENOENT},
      {{.program = ""}, ENOENT},
      {{.program = "sh", .args = {std::string("a\0b", 3)}}, EINVAL},
      {{.program = "sh", .env = std::vector<std::string>{"PATH=/nonexistent"}}, ENOENT},
  };
  for (const Case& c : cases) {
    PipedChild child;
    EXPECT_EQ(start_piped_child(c.spec, child), c.error) << c.spec.program;
    EXPECT_EQ(child.pid, -1);
    EXPECT_FALSE(child.input.valid());
    EXPECT_FALSE(child.output.valid());
  }
}

// A write to a child that has gone fails with EPIPE under the guard, even where SIGPIPE would end
// the program; nested guards leave the outer one in force.
TEST(SigpipeGuard, WriteToAGoneChildIsEpipe) {
  signal(SIGPIPE, SIG_DFL);
  PipedChild child;
  ASSERT_EQ(start_piped_child({.program = "true"}, child), 0);
  ASSERT_TRUE(test::ended(child.pid));
  {
    SigpipeGuard outer;
    {
      SigpipeGuard inner;
      EXPECT_EQ(write_all_until(child.input.get(), "x", std::chrono::steady_clock::now() + 10s), EPIPE);
    }
    EXPECT_EQ(write_all_until(child.input.get(), "y", std::chrono::steady_clock::now() + 10s), EPIPE);
  }
  sigset_t mask;
  pthread_sigmask(SIG_SETMASK, nullptr, &mask);
  EXPECT_EQ(sigismember(&mask, SIGPIPE), 0);  // the mask is back as it was
  signal(SIGPIPE, SIG_IGN);
  reap_in_background(child.pid);
  EXPECT_TRUE(test::reaped(child.pid));
}

// The ending routine of a kept child: after its stdin closes it is given time to end by itself,
// then SIGTERM, then SIGKILL to its whole group; it is reaped whatever step ends it.
TEST(Reaper, EndsAndReapsByTheSteps) {
  test::TempDir t;
  // Generous before the SIGKILL: a loaded machine may take a while to run the trap.
  const std::vector<EndingStep> steps = {{200ms, SIGTERM}, {3s, SIGKILL, true}};
  struct Case {
    const char* name;
    const char* script;  // writes the pid of a descendant, if it starts one, to stdout first
    bool termed;         // the SIGTERM reached it (it writes "term" to the mark)
  };
  const Case cases[] = {
      // Ends at stdin's EOF: no signal at all.
      {"eof", "cat >/dev/null", false},
      // Ignores EOF, ends at SIGTERM.
      {"term", "trap 'echo term >\"$MARK\"; exit 0' TERM; while :; do sleep 0.05; done", true},
      // Ignores SIGTERM, and its descendant too: the group's SIGKILL takes both.
      {"kill", "trap 'echo term >\"$MARK\"' TERM; (trap '' TERM; exec sleep 60) & echo $!; while :; do sleep 0.05; done",
       true},
  };
  for (const Case& c : cases) {
    const auto mark = t.path() / c.name;
    std::vector<std::string> env = {"MARK=" + mark.string(), "PATH=/usr/bin:/bin"};
    PipedChild child;
    ASSERT_EQ(start_piped_child({.program = "sh", .args = {"-c", c.script}, .env = env}, child), 0) << c.name;
    std::string descendant;
    if (std::string_view(c.name) == "kill") {
      char ch;
      while (::read(child.output.get(), &ch, 1) == 1 && ch != '\n') descendant += ch;
    }
    const pid_t pid = child.pid;
    child.input.reset();
    child.output.reset();
    reap_in_background(pid, steps);
    EXPECT_TRUE(test::reaped(pid)) << c.name;
    EXPECT_EQ(std::filesystem::exists(mark), c.termed) << c.name;
    if (!descendant.empty()) {
      EXPECT_TRUE(test::ended(static_cast<pid_t>(std::stol(descendant)))) << c.name;
    }
  }
}

// Children are served side by side: one that runs on delays the ending of no other; a child that
// ends is reaped when it ends, also where there are no pidfds to wait on.
TEST(Reaper, OneLongChildDelaysNoOther) {
  for (const bool with_pidfd : {true, false}) {
    std::thread test_thread([&] {
      if (!with_pidfd) {
        ASSERT_TRUE(test::deny_pidfd_open_in_this_thread());
      }
      PipedChild slow, quick;
      ASSERT_EQ(start_piped_child({.program = "sleep", .args = {"60"}}, slow), 0);
      ASSERT_EQ(start_piped_child({.program = "sleep", .args = {"60"}}, quick), 0);
      reap_in_background(slow.pid);  // no steps: waited for as long as it runs
      reap_in_background(quick.pid, {{0ms, SIGKILL}});
      EXPECT_TRUE(test::reaped(quick.pid)) << with_pidfd;
      EXPECT_TRUE(test::running(slow.pid)) << with_pidfd;
      ::kill(slow.pid, SIGKILL);  // still unreaped, so still this child
      EXPECT_TRUE(test::reaped(slow.pid)) << with_pidfd;
    });
    test_thread.join();
  }
}

}  // namespace
}  // namespace vyr
