/*
 * Wraps the pidfd_open and pidfd_send_signal system calls, answering ENOSYS where the headers lack
 * them.
 */
#include "platform/pidfd.h"

#include <cerrno>
#include <sys/syscall.h>
#include <unistd.h>

namespace vyr {

int open_pidfd(pid_t pid) {
#ifdef SYS_pidfd_open
  return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
#else
  (void)pid;
  errno = ENOSYS;
  return -1;
#endif
}

int signal_pidfd(int pidfd, int sig) {
#ifdef SYS_pidfd_send_signal
  // errno is restored so a signal handler's interrupted code sees it unchanged.
  const int saved = errno;
  const int error = ::syscall(SYS_pidfd_send_signal, pidfd, sig, nullptr, 0) == 0 ? 0 : errno;
  errno = saved;
  return error;
#else
  (void)pidfd;
  (void)sig;
  return ENOSYS;
#endif
}

}  // namespace vyr
