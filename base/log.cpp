/*
 * Formats one-line log records and writes them to a process-wide descriptor. write checks the
 * level, reads the wall clock and builds the whole line with format_line outside any lock, so only
 * the write_all call runs under the logger's mutex and concurrent records never interleave. The
 * descriptor, the colour choice and the minimum level are atomics that init and set_log_fd may
 * change while other threads log. Target, message and field values pass through append_escaped, so
 * outside text cannot end a line or forge another.
 */
#include "base/log.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <unistd.h>

#include "base/io.h"
#include "base/text.h"

namespace vyr::log {
namespace {

struct Logger {
  std::mutex mutex;  // one line at a time on the descriptor
  std::atomic<int> fd{STDOUT_FILENO};
  std::atomic<bool> colour{false};
  std::atomic<int> min_level{static_cast<int>(Level::Info)};
};

// Never destroyed: tasks still running during process teardown may log.
Logger& logger() {
  static Logger* instance = new Logger;
  return *instance;
}

const char* level_word(Level level) {
  switch (level) {
    case Level::Trace: return "TRACE";
    case Level::Debug: return "DEBUG";
    // Info and Warn carry a leading space so every level word is five columns wide.
    case Level::Info: return " INFO";
    case Level::Warn: return " WARN";
    case Level::Error: return "ERROR";
  }
  // Reached only for a value outside the enumerators, and still five columns wide.
  return "  ???";
}

const char* level_colour(Level level) {
  switch (level) {
    case Level::Trace: return "\x1b[35m";
    case Level::Debug: return "\x1b[34m";
    case Level::Info: return "\x1b[32m";
    case Level::Warn: return "\x1b[33m";
    case Level::Error: return "\x1b[31m";
  }
  // A value outside the enumerators gets no colour sequence.
  return "";
}

void append_timestamp(std::string& out, const timespec& when) {
  tm parts{};
  gmtime_r(&when.tv_sec, &parts);
  char buf[64];
  const long micros = when.tv_nsec / 1000;  // truncated, never rounded up to a whole second
  // Example: a tv_nsec of 999,999,999 gives .999999, and the seconds field is left unchanged.
  const int n = snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%06ldZ", parts.tm_year + 1900,
                         parts.tm_mon + 1, parts.tm_mday, parts.tm_hour, parts.tm_min, parts.tm_sec, micros);
  // snprintf returns a negative count on failure, and then nothing is appended.
  out.append(buf, n > 0 ? static_cast<std::size_t>(n) : 0);
}

// Appends outside text to a line: what append_control_escaped escapes (C0 controls and DEL), and
// also the C1 controls U+0080..U+009F and the separators U+2028 and U+2029, which some terminals
// and viewers take as line ends or commands, as \u{85} and \u{2028}. Everything else, ill-formed
// bytes included, is copied.
void append_escaped(std::string& out, std::string_view s) {
  std::size_t copied = 0;  // s[0, copied) is already in out
  auto escape = [&](std::size_t at, std::size_t length, unsigned code) {
    out.append(s.substr(copied, at - copied));
    if (length == 1) {
      // A single byte here is a C0 control or DEL, left to append_control_escaped so the escape
      // matches the one string fields use.
      append_control_escaped(out, s.substr(at, 1));
    } else {
      char hex[16];
      // Longer sequences are written by their code point in hexadecimal.
      const int n = snprintf(hex, sizeof hex, "\\u{%x}", code);
      out.append(hex, static_cast<std::size_t>(n));
    }
    copied = at + length;
  };
  for (std::size_t i = 0; i < s.size(); ++i) {
    // Positions past the end read as 0, which matches none of the patterns below, so a sequence
    // cut off at the end is copied as is.
    const auto byte = [&](std::size_t at) { return at < s.size() ? static_cast<unsigned char>(s[at]) : 0u; };
    const unsigned c = byte(i);
    if (c < 0x20 || c == 0x7F) {
      escape(i, 1, c);
    } else if (c == 0xC2 && byte(i + 1) >= 0x80 && byte(i + 1) <= 0x9F) {
      escape(i, 2, byte(i + 1));
      // Skips the continuation byte just escaped.
      ++i;
    } else if (c == 0xE2 && byte(i + 1) == 0x80 && (byte(i + 2) == 0xA8 || byte(i + 2) == 0xA9)) {
      // U+2028 and U+2029 are E2 80 A8 and E2 80 A9; 0x2000 + 0xA8 - 0x80 gives 0x2028.
      escape(i, 3, 0x2000 + byte(i + 2) - 0x80);
      i += 2;
    }
  }
  // The tail after the last escape, or all of s when nothing was escaped.
  out.append(s.substr(copied));
}

}  // namespace

Field str(std::string_view name, std::string_view value) { return {name, debug_quote(value)}; }
Field disp(std::string_view name, std::string_view value) { return {name, std::string(value)}; }
Field num(std::string_view name, long long value) { return {name, std::to_string(value)}; }
Field unum(std::string_view name, unsigned long long value) { return {name, std::to_string(value)}; }
Field flag(std::string_view name, bool value) { return {name, value ? "true" : "false"}; }

bool colour_from_env() {
  const char* v = std::getenv("NO_COLOR");
  if (!v || !*v) return true;
  return !is_valid_utf8(v);
}

void init(bool colour, Level min_level) {
  logger().colour = colour;
  logger().min_level = static_cast<int>(min_level);
}

void set_log_fd(int fd) { logger().fd = fd; }

// Levels compare by enumerator order: with the minimum at Info, Trace and Debug are dropped and
// Warn and Error are written. The relaxed load reads only a threshold; no other data is published
// through it.
bool enabled(Level level) { return static_cast<int>(level) >= logger().min_level.load(std::memory_order_relaxed); }

std::string format_line(const timespec& when, Level level, std::string_view target, std::string_view message,
                        std::initializer_list<Field> fields, bool colour) {
  std::string line;
  // A first guess at the size; the string still grows when fields are long.
  line.reserve(64 + target.size() + message.size());
  if (colour) {
    line += "\x1b[2m";
    append_timestamp(line, when);
    line += "\x1b[0m ";
    line += level_colour(level);
    line += level_word(level);
    line += "\x1b[0m \x1b[2m";
    append_escaped(line, target);
    // In colour each dimmed or coloured piece ends with its own reset, so the message after it is
    // plain.
    line += "\x1b[0m\x1b[2m:\x1b[0m ";
  } else {
    append_timestamp(line, when);
    line += ' ';
    line += level_word(level);
    line += ' ';
    append_escaped(line, target);
    line += ": ";
  }
  append_escaped(line, message);
  for (const Field& f : fields) {
    line += ' ';
    if (colour) {
      line += "\x1b[3m";
      // Field names are appended as given; only the values pass through append_escaped.
      line += f.name;
      line += "\x1b[0m\x1b[2m=\x1b[0m";
    } else {
      line += f.name;
      line += '=';
    }
    append_escaped(line, f.value);
  }
  line += '\n';
  return line;
}

void write(Level level, std::string_view target, std::string_view message, std::initializer_list<Field> fields) {
  if (!enabled(level)) return;
  timespec now{};
  // The time is taken before formatting and locking, so it is when the record was made, not when
  // it got the mutex.
  clock_gettime(CLOCK_REALTIME, &now);
  Logger& l = logger();
  // Formatting outside the lock keeps the critical section down to the write itself.
  const std::string line = format_line(now, level, target, message, fields, l.colour.load());
  // The descriptor is loaded once, under the lock, so a set_log_fd takes effect between lines,
  // never inside one.
  std::lock_guard lock(l.mutex);
  write_all(l.fd.load(), line);  // EPIPE, EBADF, ENOSPC: the line is lost, the program goes on
}

}  // namespace vyr::log
