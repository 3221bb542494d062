// File descriptors: reading and writing without stdio buffering, and owning a descriptor.
#pragma once

#include <chrono>
#include <cstddef>
#include <limits>
#include <string>
#include <string_view>

namespace vyr {

// Writes all of data to fd, retrying on EINTR and short writes. Returns false when the write
// fails (EPIPE, EBADF, ...); what was written stays written. Never raises SIGPIPE handling of its
// own: programs ignore SIGPIPE at start-up.
bool write_all(int fd, std::string_view data);

// Writes all of data to fd, waiting for room no later than deadline: fd is put in non-blocking mode
// (and left so), partial writes and EINTR are retried, and while fd is full poll waits for POLLOUT.
// Answers 0 once everything is written, ETIMEDOUT when the deadline passes first (a write that fits
// is still made after it), or the errno of the failed write or poll (EPIPE when the reader has
// gone: block or ignore SIGPIPE around it). What was written stays written. Any thread, one writer
// per fd at a time.
int write_all_until(int fd, std::string_view data, std::chrono::steady_clock::time_point deadline);

// Reads fd to its end, appending to out in reads of 64 KiB and retrying on EINTR. Answers 0 at the
// end, EFBIG as soon as out holds more than max_size bytes (the read that crossed it is kept), or
// the errno of the failed read (EAGAIN included: a caller reading a descriptor that may have
// nothing yet decides whether to call again). Whatever was read stays in out in every case, for the
// caller to use or wipe. Any thread, one reader per fd at a time.
int read_all(int fd, std::string& out, std::size_t max_size = std::numeric_limits<std::size_t>::max());

// Closes fd once. Answers 0, or the errno of a failed close; EINTR counts as closed (Linux has
// released the descriptor by then, so a retry could close one another thread just opened).
int close_fd(int fd);

// Owns one file descriptor (or none, -1) and closes it when destroyed or reset. Move-only. Not
// thread-safe: one owner at a time, as with the descriptor itself.
class UniqueFd {
 public:
  UniqueFd() = default;
  // Takes over fd; a negative value means none (so `UniqueFd(::open(...))` needs no check first).
  explicit UniqueFd(int fd) : fd_(fd < 0 ? -1 : fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { reset(); }

  // The descriptor, or -1; ownership stays here.
  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  explicit operator bool() const { return valid(); }
  // Gives the descriptor up without closing it; this holds none afterwards.
  [[nodiscard]] int release() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }
  // Closes the held descriptor (its close error is dropped) and takes over fd (none by default).
  void reset(int fd = -1);
  // Closes the held descriptor now and answers as close_fd does (0 when none was held).
  int close();

 private:
  int fd_ = -1;
};

}  // namespace vyr
