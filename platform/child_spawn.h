// The start-up state shared by every child the platform layer spawns (the process runner and the
// pseudo-terminal).
#pragma once

#include <spawn.h>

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

}  // namespace vyr
