#include "base/io.h"

#include <cerrno>
#include <unistd.h>

namespace vyr {

bool write_all(int fd, std::string_view data) {
  std::size_t done = 0;
  while (done < data.size()) {
    const ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    done += static_cast<std::size_t>(n);
  }
  return true;
}

int close_fd(int fd) {
  if (::close(fd) == 0 || errno == EINTR) return 0;
  return errno;
}

void UniqueFd::reset(int fd) {
  const int old = fd_;
  fd_ = fd < 0 ? -1 : fd;
  if (old >= 0 && old != fd_) close_fd(old);
}

int UniqueFd::close() {
  const int fd = release();
  return fd < 0 ? 0 : close_fd(fd);
}

}  // namespace vyr
