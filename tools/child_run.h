// The child-process loop of the workspace tools: a program run directly (no shell) in its own
// process group, its exit watched through a pidfd while both pipes drain, with bounded capture and a
// deadline that ends the whole group while the leader is still unreaped (its zombie pins the pid and
// the group id, so a kill never reaches a recycled process).
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace vyr::tools {

struct ChildSpec {
  std::string program;              // looked up on PATH by posix_spawnp
  std::vector<std::string> args;    // after argv[0]
  std::optional<std::vector<std::string>> env;  // whole environment; none: this process's own
  std::optional<std::chrono::milliseconds> timeout;  // counted from just before the spawn; none: unbounded
  std::size_t max_capture = 16u << 20;  // raw bytes kept per stream; the rest is read and dropped
  // Called once when the deadline passes while the child still runs. Returning a grace period keeps
  // waiting that long for the child to end by itself; returning none (or no hook) kills the group.
  std::function<std::optional<std::chrono::milliseconds>()> on_deadline;
};

struct ChildOutcome {
  int spawn_error = 0;      // errno when the child could not start (nothing else is set)
  bool timed_out = false;   // the deadline passed (the hook ran, or the group was killed)
  bool killed = false;      // the group was killed with SIGKILL by us
  bool exited = false;      // ended by exit(): exit_code holds the code
  int exit_code = 0;
  int signal = 0;           // N when ended by signal N
  std::string out, err;     // raw bytes, at most max_capture each
  bool out_dropped = false, err_dropped = false;

  bool started() const { return spawn_error == 0; }
  // The exit code, or 128 + N after signal N.
  int shell_status() const { return exited ? exit_code : 128 + signal; }
};

// Runs spec to its end: the exit of the child and the end of both pipes, or the deadline. Stdin is
// /dev/null, the signal mask empty and the common signals at their defaults, every descriptor above
// 2 closed. Arguments or environment holding a NUL byte are refused with EINVAL before anything
// starts. The child is always reaped before returning; a normal end never sleeps. Thread-safe.
ChildOutcome run_child(const ChildSpec& spec);

// "strerror text (os error N)": the system's error text as every tool words it.
std::string os_error_text(int errnum);

// prefix followed by 4 random bytes as eight lower-case hexadecimal digits.
std::string random_id(const char* prefix);

// The text with leading and trailing Unicode white space removed.
std::string trim_unicode(const std::string& text);

// Lines of text cut at LF (a final LF adds no line; empty text has none).
std::size_t count_lines(const std::string& text);

}  // namespace vyr::tools

namespace vyr::tools {

// The words of text split at runs of Unicode white space (no empty words, no quoting).
std::vector<std::string> split_unicode_words(const std::string& text);

}  // namespace vyr::tools
