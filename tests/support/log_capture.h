// Captures what the process-wide logger writes while the object lives (plain text, no colour).
#pragma once

#include <stdexcept>
#include <string>
#include <fcntl.h>
#include <unistd.h>

#include "base/log.h"

namespace vyr::test {

class LogCapture {
 public:
  LogCapture() {
    if (pipe2(fds_, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    log::init(false);
    log::set_log_fd(fds_[1]);
  }
  ~LogCapture() {
    log::set_log_fd(STDOUT_FILENO);
    if (fds_[1] >= 0) close(fds_[1]);
    close(fds_[0]);
  }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  // Stops capturing and returns everything written. Call once; writers must have finished.
  std::string take() {
    log::set_log_fd(STDOUT_FILENO);
    close(fds_[1]);
    fds_[1] = -1;
    std::string out;
    char buf[4096];
    ssize_t n;
    while ((n = read(fds_[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<std::size_t>(n));
    return out;
  }

 private:
  int fds_[2]{-1, -1};
};

}  // namespace vyr::test
