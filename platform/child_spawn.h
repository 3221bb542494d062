// The start-up state shared by every child the platform layer spawns (the process runner, the
// piped child and the pseudo-terminal), and the one start of a command with its descriptors.
#pragma once

#include <optional>
#include <spawn.h>
#include <string>
#include <sys/types.h>
#include <vector>

#include "base/io.h"
#include "platform/path_lookup.h"

namespace vyr {

// Spawn attributes for a child of ours: an empty signal mask and SIGPIPE, SIGINT, SIGQUIT, SIGHUP,
// SIGTERM and SIGCHLD at their defaults (a program of ours may ignore or block them, and ignored
// signals and the mask would otherwise pass through exec), plus the caller's POSIX_SPAWN_* flags
// (SETPGROUP, SETSID, ...). Owns the attributes; not shared between threads.
class ChildSpawnAttr {
 public:
  explicit ChildSpawnAttr(short flags);
  ~ChildSpawnAttr();
  ChildSpawnAttr(const ChildSpawnAttr&) = delete;
  ChildSpawnAttr& operator=(const ChildSpawnAttr&) = delete;

  posix_spawnattr_t* get() { return &attr_; }

 private:
  posix_spawnattr_t attr_;
};

// A pipe whose two ends are close-on-exec, so no other child inherits them.
struct ChildPipe {
  UniqueFd read, write;
  // Opens it; answers 0 or the errno of pipe2.
  int open();
};

// What a child's standard descriptors become: a descriptor of ours duplicated onto it, or (-1)
// /dev/null for stdin and this process's own descriptor for stdout and stderr.
struct ChildStdio {
  int in = -1;
  int out = -1;
  int err = -1;
};

// Starts program with args (argv[0] is program itself) as a child, no shell: a name without '/' is
// looked up on the PATH that env sets (this process's PATH when env is none or sets none); env none
// inherits this process's environment, cwd none its folder; with own_group the child leads a new
// process group. In the child every descriptor but 0-2 is closed and the signal state is
// ChildSpawnAttr's. Answers 0 with pid set, or the errno: ENOENT for an empty program or a name not
// found, EINVAL for a NUL byte in the program, an argument, the environment or the folder (it would
// cut the text short), else that of the failed start (the exec's own errno included). Any thread.
//
// Without dies_with_caller the child starts through posix_spawnp. With it, the child starts through
// vfork (as posix_spawnp does: nothing of the program is copied) and gets SIGKILL as its
// parent-death signal (PR_SET_PDEATHSIG), set before exec: it is killed when the calling thread
// ends, and so when this process ends, however it ends. A child whose parent has already ended by
// then exits at once. The calling thread must therefore live until it has reaped the child (it is
// the one to wait for it); the child alone gets the signal, not its group.
int spawn_child(const std::string& program, const std::vector<std::string>& args, const Environment& env,
                const std::optional<std::string>& cwd, bool own_group, const ChildStdio& stdio, pid_t& pid,
                bool dies_with_caller = false);

}  // namespace vyr
