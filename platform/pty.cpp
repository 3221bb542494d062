#include "platform/pty.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <dirent.h>
#include <fcntl.h>
#include <memory>
#include <optional>
#include <spawn.h>
#include <string_view>
#include <sys/ioctl.h>
#include <termios.h>
#include <thread>
#include <unistd.h>

#include "base/io.h"
#include "platform/child_spawn.h"
#include "platform/pidfd.h"

extern char** environ;

namespace vyr {
namespace {

// Sweeps of kill_session_processes, and the pauses between them: 1 ms, doubled up to 50 ms, so
// about ten seconds in all: on a loaded machine a killed process may take a while to be gone.
constexpr int kSessionSweeps = 200;
constexpr std::chrono::milliseconds kFirstPause{1};
constexpr std::chrono::milliseconds kLongestPause{50};

// What kill_session_processes reads of /proc/<pid>/stat.
struct ProcStat {
  char state = 0;
  pid_t session = 0;
};

// The state letter and the session id of pid; none when it cannot be read (it has gone).
std::optional<ProcStat> read_proc_stat(pid_t pid) {
  const std::string path = "/proc/" + std::to_string(pid) + "/stat";
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return std::nullopt;
  // "pid (comm) state ppid pgrp session ...": the name may hold blanks and ')', the fields after it
  // are numbers, so the last ')' ends the name. 512 bytes reach well past the session.
  char buf[512];
  ssize_t n;
  while ((n = ::read(fd.get(), buf, sizeof buf - 1)) < 0 && errno == EINTR) {
  }
  if (n <= 0) return std::nullopt;
  buf[n] = '\0';
  const std::string_view line(buf, static_cast<std::size_t>(n));
  const std::size_t close = line.rfind(')');
  if (close == std::string_view::npos || close + 2 >= line.size()) return std::nullopt;
  ProcStat stat;
  stat.state = line[close + 2];
  const char* p = buf + close + 3;
  char* end = nullptr;
  for (int field = 0; field < 3; ++field) {  // ppid, pgrp, session
    const long value = std::strtol(p, &end, 10);
    if (end == p) return std::nullopt;
    stat.session = static_cast<pid_t>(value);
    p = end;
  }
  return stat;
}

// True when pid is a live member of session other than its leader.
bool live_member(pid_t pid, pid_t session) {
  const auto stat = read_proc_stat(pid);
  return stat && stat->session == session && stat->state != 'Z' && stat->state != 'X';
}

// One pass over /proc: SIGKILL to every live member of session but the leader. Answers how many
// were signalled.
std::size_t sweep_session(pid_t session) {
  const std::unique_ptr<DIR, int (*)(DIR*)> proc(::opendir("/proc"), ::closedir);
  if (!proc) return 0;
  std::size_t signalled = 0;
  while (const dirent* entry = ::readdir(proc.get())) {
    char* end = nullptr;
    const long value = std::strtol(entry->d_name, &end, 10);
    if (*end != '\0' || value <= 0) continue;
    const auto pid = static_cast<pid_t>(value);
    if (pid == session || !live_member(pid, session)) continue;
    UniqueFd pidfd(open_pidfd(pid));
    int error;
    if (pidfd) {
      // Looked at again now that the descriptor holds the process: had the pid been given to
      // another since the first look, the descriptor names that one, whose own session is read.
      if (!live_member(pid, session)) continue;
      error = signal_pidfd(pidfd.get(), SIGKILL);
    } else if (errno == ENOSYS) {
      error = ::kill(pid, SIGKILL) == 0 ? 0 : errno;
    } else {
      continue;  // ESRCH: it has gone
    }
    if (error == 0) ++signalled;  // EPERM: not ours to end, however often it is asked
  }
  return signalled;
}

}  // namespace

int open_pty(unsigned short rows, unsigned short cols, PtyMaster& master) {
  UniqueFd fd(::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC));
  if (!fd) return errno;
  char name[128];
  if (::grantpt(fd.get()) != 0 || ::unlockpt(fd.get()) != 0) return errno;
  if (const int err = ::ptsname_r(fd.get(), name, sizeof name)) return err;
  winsize ws{};
  ws.ws_row = rows;
  ws.ws_col = cols;
  if (::ioctl(fd.get(), TIOCSWINSZ, &ws) != 0) return errno;
  master.fd = std::move(fd);
  master.slave_path = name;
  return 0;
}

int spawn_on_pty(const std::vector<std::string>& argv, const std::string& slave_path, pid_t* pid) {
  if (argv.empty() || argv[0].empty()) return ENOENT;
  for (const auto& a : argv) {
    if (a.find('\0') != std::string::npos) return EINVAL;
  }
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, STDIN_FILENO, slave_path.c_str(), O_RDWR, 0);
  posix_spawn_file_actions_adddup2(&fa, STDIN_FILENO, STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&fa, STDIN_FILENO, STDERR_FILENO);
  posix_spawn_file_actions_addclosefrom_np(&fa, 3);

  ChildSpawnAttr attr(POSIX_SPAWN_SETSID);

  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  const int rc = ::posix_spawnp(pid, args[0], &fa, attr.get(), args.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  return rc;
}

std::size_t kill_session_processes(pid_t session) {
  std::size_t left = 0;
  std::chrono::milliseconds pause = kFirstPause;
  for (int sweep = 0; sweep < kSessionSweeps; ++sweep) {
    if (sweep > 0) {
      std::this_thread::sleep_for(pause);
      pause = std::min(pause * 2, kLongestPause);
    }
    left = sweep_session(session);
    if (left == 0) break;
  }
  return left;
}

}  // namespace vyr
