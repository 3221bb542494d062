/*
 * Tests for the logger: format_line builds one finished line from a time, level, target, message,
 * fields and a colour flag, colour_from_env reads NO_COLOR, and the write functions filter by
 * level and emit whole lines. The write tests point the logger at a pipe with set_log_fd and
 * always point it back at STDOUT_FILENO afterwards, because the logger keeps that descriptor for
 * every later call. init sets the colour choice and the lowest level written before anything is
 * logged.
 */
#include "base/log.h"

#include <csignal>
#include <cstdlib>
#include <gtest/gtest.h>
#include <unistd.h>

namespace vyr::log {
namespace {

// 2025-01-02T03:04:05 UTC
const timespec kWhen{1735787045, 123456789};

TEST(LogFormat, PlainLineLayout) {
  // Layout: time with six fraction digits and Z, a space, the level padded to five characters,
  // target, colon, message, then each field as key=value; str values are quoted, disp values are
  // not.
  EXPECT_EQ(format_line(kWhen, Level::Info, "vyr_daemon", "VYR Daemon v3.0.0 starting",
                        {str("version", "3.0.0"), disp("platform", "linux"), disp("arch", "x86_64")}, false),
            "2025-01-02T03:04:05.123456Z  INFO vyr_daemon: VYR Daemon v3.0.0 starting version=\"3.0.0\" "
            "platform=linux arch=x86_64\n");
}

TEST(LogFormat, LevelsFieldKindsAndTruncatedMicros) {
  const timespec almost{1735787045, 999999999};  // must not round up into the next second
  struct Case {
    Level level;
    Field field;
    std::string expected;
  } cases[] = {
      {Level::Warn, disp("error", "Not a directory"), " WARN t: m error=Not a directory\n"},
      {Level::Error, num("port", -1), "ERROR t: m port=-1\n"},
      {Level::Debug, unum("port", 41234), "DEBUG t: m port=41234\n"},
      {Level::Trace, flag("node", true), "TRACE t: m node=true\n"},
      {Level::Info, str("text", "a\"b\n\x1b"), " INFO t: m text=\"a\\\"b\\n\\u{1b}\"\n"},
  };
  for (const auto& c : cases) {
    // Nanoseconds 999999999 come out as .999999, cut and not rounded; the shorter level names WARN
    // and INFO get a leading space to fill five characters.
    EXPECT_EQ(format_line(almost, c.level, "t", "m", {c.field}, false), "2025-01-02T03:04:05.999999Z " + c.expected);
  }
}

TEST(LogFormat, ControlCharactersInTargetMessageAndFieldsAreEscaped) {
  using namespace std::string_literals;
  struct Case {
    std::string target, message;
    Field field;
    std::string expected;  // after the time stamp and level
  } cases[] = {
      // The program's own texts, quotes, backslashes and UTF-8 are untouched.
      {"vyr_desktop", "\u2705 VYR Desktop: 'a' \"b\" c\\d", flag("ok", true),
       "vyr_desktop: \u2705 VYR Desktop: 'a' \"b\" c\\d ok=true"},
      {"t", "Terminal session term_1 started (x\ninjected\x1b[31m)", disp("error", "one\r\ntwo\t\x7f"),
       "t: Terminal session term_1 started (x\\ninjected\\u{1b}[31m) error=one\\r\\ntwo\\t\\u{7f}"},
      {"glib\n", "a\0b\x01\x1f"s, str("s", "q\"\n"), "glib\\n: a\\0b\\u{1}\\u{1f} s=\"q\\\"\\n\""},
      // C1 controls and the line and paragraph separators too; their neighbours stay.
      {"t\xC2\x85", "a\xC2\x80" "b\xC2\x9F" "c\xE2\x80\xA8" "d\xE2\x80\xA9" "e", str("s", "\xE2\x80\xA8"),
       "t\\u{85}: a\\u{80}b\\u{9f}c\\u{2028}d\\u{2029}e s=\"\\u{2028}\""},
      {"t", "\xC2\xA0\xE2\x80\xA7\xE2\x80\xAA\xC3\x85", disp("d", "\x85\xC2\xE2\x80"),
       "t: \xC2\xA0\xE2\x80\xA7\xE2\x80\xAA\xC3\x85 d=\x85\xC2\xE2\x80"},  // ill-formed bytes are copied
  };
  for (const auto& c : cases) {
    const std::string line = format_line(kWhen, Level::Info, c.target, c.message, {c.field}, false);
    EXPECT_EQ(line, "2025-01-02T03:04:05.123456Z  INFO " + c.expected + "\n");
  }
  // With colour, the only escape bytes are the logger's own.
  const std::string coloured = format_line(kWhen, Level::Warn, "t", "x\x1b[2Jy\nz", {disp("d", "\x1b")}, true);
  // ESC in the message is still escaped when colour is on.
  EXPECT_NE(coloured.find(" x\\u{1b}[2Jy\\nz "), std::string::npos) << coloured;
  // The \x1b[0m is the logger's reset after the dim '=', and the field's own ESC follows it
  // escaped.
  EXPECT_NE(coloured.find("=\x1b[0m\\u{1b}\n"), std::string::npos) << coloured;
  // The line's only newline is the final one; the message's LF was escaped.
  EXPECT_EQ(coloured.find('\n'), coloured.size() - 1);
}

TEST(LogFormat, ColourBytes) {
  // Colour uses dim for the time, target, colon and '=', italic for field keys, and one colour per
  // level, each closed by a reset.
  EXPECT_EQ(format_line(kWhen, Level::Info, "vyr_daemon", "hi", {flag("node", false)}, true),
            "\x1b[2m2025-01-02T03:04:05.123456Z\x1b[0m \x1b[32m INFO\x1b[0m \x1b[2mvyr_daemon\x1b[0m\x1b[2m:\x1b[0m hi "
            "\x1b[3mnode\x1b[0m\x1b[2m=\x1b[0mfalse\n");
  const std::pair<Level, const char*> colours[] = {{Level::Trace, "\x1b[35mTRACE"}, {Level::Debug, "\x1b[34mDEBUG"},
                                                   {Level::Warn, "\x1b[33m WARN"}, {Level::Error, "\x1b[31mERROR"}};
  for (const auto& [level, prefix] : colours) {
    EXPECT_NE(format_line(kWhen, level, "t", "m", {}, true).find(prefix), std::string::npos) << prefix;
  }
}

TEST(LogColour, NoColorRule) {
  const std::pair<const char*, bool> cases[] = {{nullptr, true}, {"", true}, {"\xff", true}, {"1", false}, {"0", false}};
  // Per this table, colour_from_env gives colour when NO_COLOR is unset, empty or the byte 0xFF,
  // and none for "1" or "0".
  for (const auto& [value, colour] : cases) {
    if (value) setenv("NO_COLOR", value, 1); else unsetenv("NO_COLOR");
    EXPECT_EQ(colour_from_env(), colour) << (value ? value : "(unset)");
  }
  // Leaves NO_COLOR set to "1" so the tests that follow see colour turned off.
  setenv("NO_COLOR", "1", 1);
}

TEST(LogWrite, FiltersBelowLevelAndWritesWholeLines) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  // No colour and a minimum of Info, so the debug call below writes nothing.
  init(false, Level::Info);
  set_log_fd(fds[1]);
  EXPECT_FALSE(enabled(Level::Debug));
  debug("t", "hidden");
  info("t", "shown", {num("n", 5)});
  set_log_fd(STDOUT_FILENO);
  // Closing the write end after switching back lets the read see every byte written so far.
  close(fds[1]);
  char buf[512];
  const ssize_t n = read(fds[0], buf, sizeof buf);
  close(fds[0]);
  ASSERT_GT(n, 0);
  const std::string out(buf, static_cast<std::size_t>(n));
  EXPECT_EQ(out.find("hidden"), std::string::npos);
  // substr(27) skips the 27-byte time stamp, 19 for date and time, 7 for the fraction and 1 for Z,
  // leaving the separator space and the padded " INFO".
  EXPECT_EQ(out.substr(27), "  INFO t: shown n=5\n");
}

TEST(LogWrite, ClosedOutputIsIgnored) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  close(fds[0]);
  // With SIGPIPE ignored, a write into a pipe with no reader fails with an error instead of ending
  // the process, and the logger must then just drop the line.
  signal(SIGPIPE, SIG_IGN);
  set_log_fd(fds[1]);
  info("t", "into a broken pipe");  // must neither crash nor hang
  set_log_fd(STDOUT_FILENO);
  close(fds[1]);
  SUCCEED();
}

}  // namespace
}  // namespace vyr::log
