// Captures what the process-wide logger writes while the object lives (plain text, no colour).
#pragma once

#include <stdexcept>
#include <string>
#include <fcntl.h>
#include <unistd.h>

#include "base/io.h"
#include "base/log.h"

namespace vyr::test {

class LogCapture {
 public:
  LogCapture() {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    read_.reset(fds[0]);
    write_.reset(fds[1]);
    log::init(false);
    log::set_log_fd(write_.get());
  }
  ~LogCapture() { log::set_log_fd(STDOUT_FILENO); }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  // Stops capturing and returns everything written. Call once; writers must have finished.
  std::string take() {
    log::set_log_fd(STDOUT_FILENO);
    write_.reset();
    std::string out;
    char buf[4096];
    ssize_t n;
    while ((n = read(read_.get(), buf, sizeof buf)) > 0) out.append(buf, static_cast<std::size_t>(n));
    return out;
  }

 private:
  UniqueFd read_, write_;
};

}  // namespace vyr::test
