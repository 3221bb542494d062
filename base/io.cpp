/*
 * Moves whole buffers through POSIX read, write, poll and close calls, retrying EINTR and short
 * transfers, and gives UniqueFd its closing methods, which both go through close_fd.
 */
#include "base/io.h"

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

namespace vyr {

bool write_all(int fd, std::string_view data) {
  std::size_t done = 0;
  while (done < data.size()) {
    // Each pass writes only what is left; a short write just advances done.
    const ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    done += static_cast<std::size_t>(n);
  }
  return true;
}

int write_all_until(int fd, std::string_view data, std::chrono::steady_clock::time_point deadline) {
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0) return errno;
  // Non-blocking mode lets a full descriptor answer EAGAIN instead of blocking past the deadline;
  // the old flags are not restored.
  if (!(flags & O_NONBLOCK) && ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) return errno;
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n >= 0) {
      data.remove_prefix(static_cast<std::size_t>(n));
      continue;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN) return errno;
    // Rounded up, so 0.4 ms left still polls for 1 ms instead of timing out early.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
    if (left <= 0) return ETIMEDOUT;
    pollfd p{fd, POLLOUT, 0};
    // POLLERR and POLLHUP wake it too; the next write then answers the error.
    if (::poll(&p, 1, static_cast<int>(std::min<long long>(left, 1 << 30))) < 0 && errno != EINTR) return errno;
  }
  return 0;
}

int read_all(int fd, std::string& out, std::size_t max_size) {
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n == 0) return 0;
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    out.append(buf, static_cast<std::size_t>(n));
    if (out.size() > max_size) return EFBIG;
  }
}

int close_fd(int fd) {
  if (::close(fd) == 0 || errno == EINTR) return 0;
  return errno;
}

void UniqueFd::reset(int fd) {
  const int old = fd_;
  // Resetting to the descriptor already held keeps it open.
  fd_ = fd < 0 ? -1 : fd;
  if (old >= 0 && old != fd_) close_fd(old);
}

int UniqueFd::close() {
  const int fd = release();
  return fd < 0 ? 0 : close_fd(fd);
}

}  // namespace vyr
