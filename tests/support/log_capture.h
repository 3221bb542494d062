// Captures what the process-wide logger writes while the object lives: plain text (no colour), INFO
// and up, into a file of its own (a file never fills up the way a pipe would, so a test that logs a
// lot cannot block the logger). Read it back whole, as lines without their time stamps, or as lines
// with the times their stamps carry, or wait for a text that another thread logs.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/io.h"
#include "base/log.h"
#include "tests/support/temp_dir.h"

namespace vyr::test {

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

// The wall clock in microseconds, comparable with LogLine::micros.
inline std::int64_t realtime_micros() {
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  return static_cast<std::int64_t>(now.tv_sec) * 1000000 + now.tv_nsec / 1000;
}

class LogCapture {
 public:
  LogCapture() : path_(dir_.path() / "log.txt") {
    fd_.reset(::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0600));
    if (!fd_) throw std::runtime_error("cannot open the log capture file");
    log::init(false);
    log::set_log_fd(fd_.get());
  }
  ~LogCapture() { stop(); }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  // Everything written so far. Writers that are still running may add more later.
  std::string text() const { return read_file(path_); }

  // Stops capturing (the logger writes to standard output again) and returns everything written.
  std::string take() {
    stop();
    return text();
  }

  // Each line written so far as "LEVEL target: message ...", without the time stamp.
  std::vector<std::string> messages() const {
    std::vector<std::string> out;
    for (const LogLine& line : lines()) {
      const std::size_t after_time = line.text.find(' ');
      const std::size_t start = line.text.find_first_not_of(' ', after_time);
      out.push_back(start == std::string::npos ? std::string() : line.text.substr(start));
    }
    return out;
  }

  // Each line written so far, with the time its stamp carries.
  std::vector<LogLine> lines() const { return parse_log(text()); }

  // Waits until what was written holds `what` (read again every 10 ms), for a line that another
  // thread writes; false once `timeout` has passed without it.
  bool wait_for(std::string_view what, std::chrono::milliseconds timeout = std::chrono::seconds(20)) const {
    const auto end = std::chrono::steady_clock::now() + timeout;
    while (text().find(what) == std::string::npos) {
      if (std::chrono::steady_clock::now() > end) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
  }

 private:
  void stop() {
    if (stopped_) return;
    log::set_log_fd(STDOUT_FILENO);
    stopped_ = true;
  }

  TempDir dir_;
  std::filesystem::path path_;
  UniqueFd fd_;
  bool stopped_ = false;
};

}  // namespace vyr::test
