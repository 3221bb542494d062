/*
 * Installs a seccomp filter that makes pidfd_open return ENOSYS, then calls pidfd_open once to
 * confirm that it now fails.
 */
#include "tests/support/pidfd_denied.h"

#include <cerrno>
#include <cstddef>
#include <iterator>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace vyr::test {

bool deny_pidfd_open_in_this_thread() {
  // The filter loads the system call number; for pidfd_open it returns ENOSYS, otherwise the jump
  // skips one instruction to the rule that allows the call.
  sock_filter filter[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_pidfd_open, 0, 1),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | ENOSYS),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
  };
  sock_fprog prog{static_cast<unsigned short>(std::size(filter)), filter};
  // No-new-privs comes first, since without it an unprivileged thread may not install a filter;
  // the probe on the calling process must fail with ENOSYS.
  return prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 && prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &prog) == 0 &&
         syscall(SYS_pidfd_open, getpid(), 0) < 0 && errno == ENOSYS;
}

}  // namespace vyr::test
