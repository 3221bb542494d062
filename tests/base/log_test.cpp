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
    EXPECT_EQ(format_line(almost, c.level, "t", "m", {c.field}, false), "2025-01-02T03:04:05.999999Z " + c.expected);
  }
}

TEST(LogFormat, ColourBytes) {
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
  for (const auto& [value, colour] : cases) {
    if (value) setenv("NO_COLOR", value, 1); else unsetenv("NO_COLOR");
    EXPECT_EQ(colour_from_env(), colour) << (value ? value : "(unset)");
  }
  setenv("NO_COLOR", "1", 1);
}

TEST(LogWrite, FiltersBelowLevelAndWritesWholeLines) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  init(false, Level::Info);
  set_log_fd(fds[1]);
  EXPECT_FALSE(enabled(Level::Debug));
  debug("t", "hidden");
  info("t", "shown", {num("n", 5)});
  set_log_fd(STDOUT_FILENO);
  close(fds[1]);
  char buf[512];
  const ssize_t n = read(fds[0], buf, sizeof buf);
  close(fds[0]);
  ASSERT_GT(n, 0);
  const std::string out(buf, static_cast<std::size_t>(n));
  EXPECT_EQ(out.find("hidden"), std::string::npos);
  EXPECT_EQ(out.substr(27), "  INFO t: shown n=5\n");
}

TEST(LogWrite, ClosedOutputIsIgnored) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  close(fds[0]);
  signal(SIGPIPE, SIG_IGN);
  set_log_fd(fds[1]);
  info("t", "into a broken pipe");  // must neither crash nor hang
  set_log_fd(STDOUT_FILENO);
  close(fds[1]);
  SUCCEED();
}

}  // namespace
}  // namespace vyr::log
