// Collects the logger's lines for one test, into a file (no pipe to fill up).
#pragma once

#include <fcntl.h>
#include <string>
#include <unistd.h>
#include <vector>

#include "base/io.h"
#include "base/log.h"
#include "tests/support/temp_dir.h"

namespace vyr::test {

class LogLines {
 public:
  LogLines() : path_(dir_.path() / "log") {
    fd_.reset(::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    log::set_log_fd(fd_.get());
  }
  ~LogLines() { log::set_log_fd(STDOUT_FILENO); }
  LogLines(const LogLines&) = delete;
  LogLines& operator=(const LogLines&) = delete;

  // Each line written so far as "LEVEL target: message", without the time stamp.
  std::vector<std::string> lines() const {
    std::vector<std::string> out;
    const std::string all = read_file(path_);
    std::size_t start = 0;
    while (start < all.size()) {
      std::size_t end = all.find('\n', start);
      if (end == std::string::npos) end = all.size();
      std::string line = all.substr(start, end - start);
      const std::size_t after_time = line.find(' ');
      line = line.substr(line.find_first_not_of(' ', after_time));
      out.push_back(line);
      start = end + 1;
    }
    return out;
  }

 private:
  TempDir dir_;
  std::filesystem::path path_;
  UniqueFd fd_;
};

}  // namespace vyr::test
