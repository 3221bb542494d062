// Ending a whole pseudo-terminal session, checked against what ps(1) reports of it.
#include "platform/pty.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <gtest/gtest.h>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <vector>

#include "platform/process.h"

namespace vyr {
namespace {

using namespace std::chrono_literals;

// The pids of the processes of session sid that have not ended, as ps lists them.
std::vector<pid_t> live_members(pid_t sid) {
  const ProcessResult r = run_process({.program = "ps", .args = {"-s", std::to_string(sid), "-o", "pid=,stat="}});
  EXPECT_TRUE(r.ran());
  std::vector<pid_t> pids;
  std::istringstream lines(r.out);
  pid_t pid = 0;
  std::string stat;
  while (lines >> pid >> stat) {
    if (stat[0] != 'Z' && stat[0] != 'X') pids.push_back(pid);
  }
  return pids;
}

// A session whose members keep starting new ones, one of them in a group of its own, is left with
// its leader only; the leader is for the caller to end and reap.
TEST(KillSessionProcesses, LeavesOnlyTheLeaderOfASessionThatKeepsStartingProcesses) {
  PtyMaster pty;
  ASSERT_EQ(open_pty(24, 80, pty), 0);
  pid_t leader = -1;
  const std::string script = "set -m; (while :; do sleep 4346 & sleep 0.01; done) & exec sleep 4348";
  ASSERT_EQ(spawn_on_pty({"bash", "-c", script}, pty.slave_path, &leader), 0);

  // Some sleeps are running beside the leader and the loop (at most 30 s).
  const auto end = std::chrono::steady_clock::now() + 30s;
  // (The count comes and goes with the short sleeps: the one that ended the wait is the one checked.)
  std::size_t seen = 0;
  while ((seen = live_members(leader).size()) < 6 && std::chrono::steady_clock::now() < end)
    std::this_thread::sleep_for(20ms);
  EXPECT_GE(seen, 6u);

  EXPECT_EQ(kill_session_processes(leader), 0u);
  EXPECT_EQ(live_members(leader), std::vector<pid_t>{leader});

  ::kill(leader, SIGKILL);
  kill_session_processes(leader);  // whatever is left if the checks above failed
  while (::waitpid(leader, nullptr, 0) < 0 && errno == EINTR) {
  }
}

}  // namespace
}  // namespace vyr
