#include "platform/child_spawn.h"

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <initializer_list>
#include <string_view>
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

}  // namespace

ChildSpawnAttr::ChildSpawnAttr(short flags) {
  posix_spawnattr_init(&attr_);
  posix_spawnattr_setflags(&attr_, static_cast<short>(flags | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF));
  sigset_t empty, defaults;
  sigemptyset(&empty);
  posix_spawnattr_setsigmask(&attr_, &empty);
  sigemptyset(&defaults);
  for (const int s : {SIGPIPE, SIGINT, SIGQUIT, SIGHUP, SIGTERM, SIGCHLD}) sigaddset(&defaults, s);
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
                const std::optional<std::string>& cwd, bool own_group, const ChildStdio& stdio, pid_t& pid) {
  if (program.empty()) return ENOENT;
  // A NUL inside a text would cut it short when handed to the system: refuse rather than run
  // something other than what was asked ("rm\0 -rf" must never run as "rm").
  bool nul = has_nul(program) || (cwd && has_nul(*cwd));
  for (const auto& a : args) nul = nul || has_nul(a);
  if (env) {
    for (const auto& e : *env) nul = nul || has_nul(e);
  }
  if (nul) return EINVAL;
  // A name is looked up on the child's own PATH when its environment sets one.
  std::string file = program;
  if (env && file.find('/') == std::string::npos) {
    if (const auto path = path_in(*env)) {
      auto found = find_on_path(file, *path);
      if (!found) return ENOENT;
      file = std::move(*found);
    }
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

  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  if (env) {
    for (const auto& e : *env) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
  }
  const int rc = ::posix_spawnp(&pid, file.c_str(), &actions, attr.get(), argv.data(), env ? envp.data() : environ);
  posix_spawn_file_actions_destroy(&actions);
  return rc;
}

}  // namespace vyr
