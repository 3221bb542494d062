// Pseudo-terminals: our stand-in for the pseudo-console. The child runs in its own session with
// the terminal's slave side as its controlling terminal and as its stdin, stdout and stderr.
#pragma once

#include <string>
#include <sys/types.h>
#include <vector>

#include "base/io.h"

namespace vyr {

struct PtyMaster {
  UniqueFd fd;             // master side, O_RDWR | O_CLOEXEC
  std::string slave_path;  // e.g. /dev/pts/3
};

// Opens a pseudo-terminal of rows x cols (posix_openpt, grantpt, unlockpt, ptsname_r, TIOCSWINSZ).
// Answers 0 and fills master, or the errno of the failing step (nothing left open).
int open_pty(unsigned short rows, unsigned short cols, PtyMaster& master);

// Starts argv[0] (looked up on PATH) with argv on the slave side: a new session (setsid), the slave
// opened as fd 0 (becoming the controlling terminal) and duplicated to 1 and 2, every other
// descriptor closed, the signal mask empty and the common signals at their defaults, this process's
// environment. Answers 0 and sets *pid, or the errno (ENOENT for an empty argv, EINVAL for a NUL).
// The caller reaps the child.
int spawn_on_pty(const std::vector<std::string>& argv, const std::string& slave_path, pid_t* pid);

}  // namespace vyr
