// Pseudo-terminals: our stand-in for the pseudo-console. The child runs in its own session with
// the terminal's slave side as its controlling terminal and as its stdin, stdout and stderr.
#pragma once

#include <cstddef>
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

// Sends SIGKILL to every process of session `session` (the session id, which is its leader's pid,
// as for a child of spawn_on_pty) found in /proc, except the leader itself and processes that
// have already ended (state Z or X). Jobs an interactive shell moved into groups of their own are
// found too; a process that left the session (setsid, a daemon) is not touched. Sweeps again,
// after a short pause, while the last sweep signalled anything (a dying process may still start
// another), at most a bounded number of times (about ten seconds in all). Each process is
// signalled through a pidfd taken before its session is checked, so a pid reused meanwhile is
// never hit (without pidfds, kill(2) is used). Answers how many processes the last sweep still
// signalled: 0 when none is left. The caller must not have reaped the leader yet (so its pid, the
// session id, cannot name a new session). Any thread.
std::size_t kill_session_processes(pid_t session);

}  // namespace vyr
