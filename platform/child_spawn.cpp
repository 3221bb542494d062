#include "platform/child_spawn.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <initializer_list>
#include <pthread.h>
#include <string_view>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace vyr {
namespace {

// The PATH that env sets, if it sets one.
std::optional<std::string_view> path_in(const std::vector<std::string>& env) {
  for (const auto& e : env) {
    if (e.starts_with("PATH=")) return std::string_view(e).substr(5);
  }
  return std::nullopt;
}

bool has_nul(const std::string& s) { return s.find('\0') != std::string::npos; }

// The signals a child starts with at their defaults, whatever this process does with them.
constexpr int kDefaultSignals[] = {SIGPIPE, SIGINT, SIGQUIT, SIGHUP, SIGTERM, SIGCHLD};

// Where a name is looked up when no PATH is set, as posix_spawnp does.
constexpr const char* kDefaultPath = "/bin:/usr/bin";

// What the forked child does before exec, all of it made ready before the fork.
struct ForkedStart {
  const char* file;
  char* const* argv;
  char* const* envp;
  const char* cwd;  // null: stay
  bool own_group;
  ChildStdio stdio;
  pid_t parent;     // this process
  int report;       // write end of the pipe that carries the errno of a failed start
};

// Moves fd above the standard descriptors (close-on-exec), so that setting one of them never
// overwrites another's source. Answers the new descriptor, or -1.
int lift(int fd) { return fd > STDERR_FILENO ? fd : ::fcntl(fd, F_DUPFD_CLOEXEC, STDERR_FILENO + 1); }

// Closes every descriptor from 3 up but keep.
void close_all_but(int keep) {
  if (keep > 3 && ::close_range(3, static_cast<unsigned>(keep) - 1, 0) == 0 &&
      ::close_range(static_cast<unsigned>(keep) + 1, ~0u, 0) == 0) {
    return;
  }
  if (keep == 3 && ::close_range(4, ~0u, 0) == 0) return;
  rlimit limit{};
  const bool bounded = ::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY;
  const rlim_t top = bounded ? limit.rlim_cur : 65536;
  for (rlim_t fd = 3; fd < top; ++fd) {
    if (static_cast<int>(fd) != keep) ::close(static_cast<int>(fd));
  }
}

// Ends a forked child that could not start, its errno written to report for the parent.
[[noreturn]] void fail_start(int report, int error) {
  while (::write(report, &error, sizeof error) < 0 && errno == EINTR) {
  }
  ::_exit(127);
}

// The child's side of a forked start. It runs in this process's memory (vfork) and this process
// may have other threads, holding any lock, so only async-signal-safe calls are made here, on the
// child's own part of the stack (no allocation, nothing of this process's written); every signal
// is blocked on entry.
[[noreturn]] void run_forked(const ForkedStart& s) {
  int report = s.report;
  const auto fail = [&report](int error) { fail_start(report, error); };
  if (s.own_group && ::setpgid(0, 0) != 0) fail(errno);
  if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) fail(errno);
  // The parent may have ended before the signal was set: then nothing would ever send it.
  if (::getppid() != s.parent) ::_exit(127);

  const int lifted = lift(report);
  if (lifted < 0) fail(errno);
  report = lifted;
  int in = s.stdio.in >= 0 ? s.stdio.in : ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  int out = s.stdio.out, err = s.stdio.err;
  if (in < 0) fail(errno);
  for (int* fd : {&in, &out, &err}) {
    if (*fd >= 0 && (*fd = lift(*fd)) < 0) fail(errno);
  }
  if (::dup2(in, STDIN_FILENO) < 0) fail(errno);
  if (out >= 0 && ::dup2(out, STDOUT_FILENO) < 0) fail(errno);
  if (err >= 0 && ::dup2(err, STDERR_FILENO) < 0) fail(errno);
  if (s.cwd && ::chdir(s.cwd) != 0) fail(errno);
  // Descriptors opened without close-on-exec elsewhere (sockets of servers) must not leak.
  close_all_but(report);

  // No handler of this process may run here once signals are let through, and an ignored signal
  // of the default set would stay ignored across exec.
  for (int sig = 1; sig < NSIG; ++sig) {
    struct sigaction now {};
    if (::sigaction(sig, nullptr, &now) != 0) continue;  // one the C library keeps for itself
    const bool handled = (now.sa_flags & SA_SIGINFO) || (now.sa_handler != SIG_DFL && now.sa_handler != SIG_IGN);
    bool to_default = handled;
    for (const int d : kDefaultSignals) to_default = to_default || (sig == d && now.sa_handler == SIG_IGN);
    if (!to_default) continue;
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    ::sigaction(sig, &dfl, nullptr);
  }
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  ::execve(s.file, s.argv, s.envp);
  fail_start(report, errno);
}

// Starts s through vfork (the child runs run_forked; this thread waits until its exec or its end,
// and no page of the program is copied, whatever its size) and answers 0 with pid set, or the
// errno of the vfork or of the child's failed start (that child is reaped here).
int start_forked(ForkedStart s, pid_t& pid) {
  ChildPipe report;
  if (const int e = report.open()) return e;
  s.report = report.write.get();
  s.parent = ::getpid();
  sigset_t all, old;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &old);
  const pid_t child = ::vfork();
  if (child == 0) run_forked(s);
  const int fork_error = child < 0 ? errno : 0;
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  if (fork_error) return fork_error;
  report.write.reset();
  // End of the pipe without a word: the exec closed the child's end, the child runs.
  int child_error = 0;
  ssize_t n;
  while ((n = ::read(report.read.get(), &child_error, sizeof child_error)) < 0 && errno == EINTR) {
  }
  if (n == static_cast<ssize_t>(sizeof child_error)) {
    while (::waitpid(child, nullptr, 0) < 0 && errno == EINTR) {
    }
    return child_error;
  }
  pid = child;
  return 0;
}

}  // namespace

ChildSpawnAttr::ChildSpawnAttr(short flags) {
  posix_spawnattr_init(&attr_);
  posix_spawnattr_setflags(&attr_, static_cast<short>(flags | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF));
  sigset_t empty, defaults;
  sigemptyset(&empty);
  posix_spawnattr_setsigmask(&attr_, &empty);
  sigemptyset(&defaults);
  for (const int s : kDefaultSignals) sigaddset(&defaults, s);
  posix_spawnattr_setsigdefault(&attr_, &defaults);
}

ChildSpawnAttr::~ChildSpawnAttr() { posix_spawnattr_destroy(&attr_); }

int ChildPipe::open() {
  int p[2];
  if (::pipe2(p, O_CLOEXEC) != 0) return errno;
  read.reset(p[0]);
  write.reset(p[1]);
  return 0;
}

int spawn_child(const std::string& program, const std::vector<std::string>& args, const Environment& env,
                const std::optional<std::string>& cwd, bool own_group, const ChildStdio& stdio, pid_t& pid,
                bool dies_with_caller) {
  if (program.empty()) return ENOENT;
  // A NUL inside a text would cut it short when handed to the system: refuse rather than run
  // something other than what was asked ("rm\0 -rf" must never run as "rm").
  bool nul = has_nul(program) || (cwd && has_nul(*cwd));
  for (const auto& a : args) nul = nul || has_nul(a);
  if (env) {
    for (const auto& e : *env) nul = nul || has_nul(e);
  }
  if (nul) return EINVAL;
  // A name is looked up on the child's own PATH when its environment sets one; a forked child
  // execs a path, so its name is looked up here in any case.
  std::string file = program;
  if (file.find('/') == std::string::npos) {
    std::optional<std::string_view> path = env ? path_in(*env) : std::nullopt;
    if (!path && dies_with_caller) {
      const char* own = std::getenv("PATH");
      path = own ? own : kDefaultPath;
    }
    if (path) {
      auto found = find_on_path(file, *path);
      if (!found) return ENOENT;
      file = std::move(*found);
    }
  }

  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  if (env) {
    for (const auto& e : *env) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
  }
  char* const* const child_env = env ? envp.data() : environ;

  if (dies_with_caller) {
    return start_forked({.file = file.c_str(), .argv = argv.data(), .envp = child_env,
                         .cwd = cwd ? cwd->c_str() : nullptr, .own_group = own_group, .stdio = stdio,
                         .parent = 0, .report = -1},
                        pid);
  }

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (stdio.in >= 0) {
    posix_spawn_file_actions_adddup2(&actions, stdio.in, STDIN_FILENO);
  } else {
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  }
  if (stdio.out >= 0) posix_spawn_file_actions_adddup2(&actions, stdio.out, STDOUT_FILENO);
  if (stdio.err >= 0) posix_spawn_file_actions_adddup2(&actions, stdio.err, STDERR_FILENO);
  // Descriptors opened without close-on-exec elsewhere (sockets of servers) must not leak.
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  if (cwd) posix_spawn_file_actions_addchdir_np(&actions, cwd->c_str());

  ChildSpawnAttr attr(own_group ? POSIX_SPAWN_SETPGROUP : 0);
  if (own_group) posix_spawnattr_setpgroup(attr.get(), 0);

  const int rc = ::posix_spawnp(&pid, file.c_str(), &actions, attr.get(), argv.data(), child_env);
  posix_spawn_file_actions_destroy(&actions);
  return rc;
}

}  // namespace vyr
