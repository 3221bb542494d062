// Test helpers for the daemon's log: capture the process's log in a file, and read lines back
// with the times their stamps carry.
#pragma once

#include <cstdint>
#include <ctime>
#include <fcntl.h>
#include <string>
#include <string_view>
#include <unistd.h>
#include <vector>

#include "base/io.h"
#include "base/log.h"
#include "tests/support/temp_dir.h"

namespace vyr::daemon::test {

struct LogLine {
  std::int64_t micros = 0;  // the line's time stamp, in microseconds since the epoch
  std::string text;         // the whole line without its LF
  bool has(std::string_view s) const { return text.find(s) != std::string::npos; }
};

// Parses "2025-01-02T03:04:05.123456Z ..." lines; lines without a stamp get micros 0.
inline std::vector<LogLine> parse_log(std::string_view all) {
  std::vector<LogLine> lines;
  while (!all.empty()) {
    const auto end = all.find('\n');
    const std::string_view text = all.substr(0, end);
    all = end == std::string_view::npos ? std::string_view() : all.substr(end + 1);
    LogLine line{0, std::string(text)};
    tm parts{};
    int micros = 0;
    if (sscanf(line.text.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d.%6dZ", &parts.tm_year, &parts.tm_mon, &parts.tm_mday,
               &parts.tm_hour, &parts.tm_min, &parts.tm_sec, &micros) == 7) {
      parts.tm_year -= 1900;
      parts.tm_mon -= 1;
      line.micros = static_cast<std::int64_t>(timegm(&parts)) * 1000000 + micros;
    }
    lines.push_back(std::move(line));
  }
  return lines;
}

inline std::int64_t realtime_micros() {
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  return static_cast<std::int64_t>(now.tv_sec) * 1000000 + now.tv_nsec / 1000;
}

// Sends this process's log (plain, INFO and up) to a file for the fixture's lifetime.
class LogCapture {
 public:
  LogCapture() : path_(dir_.path() / "log.txt") {
    fd_.reset(::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    log::set_log_fd(fd_.get());
    log::init(false);
  }
  ~LogCapture() { log::set_log_fd(STDOUT_FILENO); }
  std::vector<LogLine> lines() const { return parse_log(vyr::test::read_file(path_)); }

 private:
  vyr::test::TempDir dir_;
  std::filesystem::path path_;
  UniqueFd fd_;
};

}  // namespace vyr::daemon::test
