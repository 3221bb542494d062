// Process descriptors (pidfds): a handle on one process that never comes to name another, even
// once that process has been reaped and its pid given to a new one.
#pragma once

#include <sys/types.h>

namespace vyr {

// Opens a descriptor that refers to process pid (pidfd_open, close-on-exec). Answers it, or -1
// with errno set: ESRCH when there is no such process, ENOSYS on a kernel without pidfds. The
// caller closes it. Any thread.
int open_pidfd(pid_t pid);

// Sends sig to the process that pidfd refers to (pidfd_send_signal). Answers 0, or the errno:
// ESRCH once that process has ended, EPERM when it is not ours to signal, ENOSYS on a kernel
// without pidfds. Async-signal-safe (errno is left as it was), so a signal handler may call it.
int signal_pidfd(int pidfd, int sig);

}  // namespace vyr
