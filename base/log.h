// The structured logger shared by every program: one line per record, written whole with one
// write(2) to standard output (or the file descriptor set by set_log_fd).
//
//   2025-01-02T03:04:05.123456Z  INFO vyr_daemon: message name="text" n=5
//
// UTC time with six fraction digits (truncated), the level right-aligned in five columns, the
// target, the message, then " name=value" per field. String fields are debug-quoted; display,
// number and bool fields are written raw. With colour on, the time and the target are dimmed, the
// level coloured, field names in italics and "=" dimmed.
//
// A record is always exactly one line: in the target, the message and every field value, each
// control character (U+0000..U+001F) and DEL is escaped as string fields escape it (\n, \r, \t,
// \0, \u{1b}), and so are the C1 controls U+0080..U+009F and the separators U+2028 and U+2029
// (\u{85}, \u{2028}), so text from outside that a message carries can neither end the line nor
// forge another nor send terminal sequences. Everything else (quotes, backslashes, UTF-8) is
// unchanged.
#pragma once

#include <cstdint>
#include <ctime>
#include <initializer_list>
#include <string>
#include <string_view>

namespace vyr::log {

enum class Level { Trace, Debug, Info, Warn, Error };

// One name=value pair, already rendered. Build fields with the helpers below, never by hand:
// the helper decides whether the value is quoted.
struct Field {
  std::string_view name;
  std::string value;
};

Field str(std::string_view name, std::string_view value);    // quoted and escaped
Field disp(std::string_view name, std::string_view value);   // written as is (control characters escaped)
Field num(std::string_view name, long long value);           // decimal
Field unum(std::string_view name, unsigned long long value);  // decimal
Field flag(std::string_view name, bool value);                // true / false

// The colour rule: colour unless NO_COLOR holds a non-empty value that is valid UTF-8
// (unset, empty and not-UTF-8 all mean colour). Reads the environment; decide once at start-up.
bool colour_from_env();

// Configures the process-wide logger. Safe to call before any thread logs; the logger itself
// lives for the whole process (never destroyed, so detached tasks may log during teardown).
void init(bool colour, Level min_level = Level::Info);

// Redirects output to fd (tests). The logger never closes it.
void set_log_fd(int fd);

// True when records of this level are written; check it before building an expensive message.
bool enabled(Level level);

// Formats one complete line (ending in LF) for the given wall-clock time, control characters and
// separators in target, message and field values escaped (see above). Pure; used by write().
std::string format_line(const timespec& when, Level level, std::string_view target,
                        std::string_view message, std::initializer_list<Field> fields, bool colour);

// Writes one record if its level is enabled. Thread-safe; one write(2) per line, retried on EINTR
// and short writes; a closed or broken output (EPIPE, EBADF) is ignored.
void write(Level level, std::string_view target, std::string_view message,
           std::initializer_list<Field> fields = {});

inline void info(std::string_view target, std::string_view message, std::initializer_list<Field> fields = {}) {
  write(Level::Info, target, message, fields);
}
inline void warn(std::string_view target, std::string_view message, std::initializer_list<Field> fields = {}) {
  write(Level::Warn, target, message, fields);
}
inline void error(std::string_view target, std::string_view message, std::initializer_list<Field> fields = {}) {
  write(Level::Error, target, message, fields);
}
inline void debug(std::string_view target, std::string_view message, std::initializer_list<Field> fields = {}) {
  write(Level::Debug, target, message, fields);
}

}  // namespace vyr::log
