#include "platform/child_spawn.h"

#include <csignal>
#include <initializer_list>

namespace vyr {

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

}  // namespace vyr
