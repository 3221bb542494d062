// vyr_desktop run as a child, as a user would start it, with its per-user folder in a temporary one
// and no display: everything up to the window happens, then start-up fails with 101. The window
// itself is tested under Xvfb (tests/window).
#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "base/text.h"
#include "platform/process.h"
#include "tests/support/temp_dir.h"

// The POSIX list of this process's environment entries, each "NAME=value", ended by a null
// pointer; environment() copies from it.
extern char** environ;

namespace vyr {
namespace {

namespace fs = std::filesystem;

// Each stdout line opens with a 27-character timestamp; the banner is the rest of the first line,
// two spaces included.
const std::string kBanner = "  INFO vyr_desktop: 🚀 VYR Desktop v3.0.0 starting...";
const std::string kNoDisplay = "❌ VYR Desktop failed to start: cannot open display\n";
// The exit status for a failed start-up; every case here ends with it because no display is set.
constexpr int kStartFailure = 101;

// The program's path, fixed by the build.
const char* const kDesktopProgram = VYR_DESKTOP_PROGRAM;

// This process's environment without the variables a case sets, plus the case's own.
std::vector<std::string> environment(const std::vector<std::string>& set) {
  // Entries are matched together with their '=', so only those exact variables are dropped:
  // HOME=... goes, HOMEPATH=... stays. The case's own entries are appended afterwards, which lets
  // a case leave HOME and XDG_CONFIG_HOME both unset.
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) {
    const std::string entry(*e);
    if (entry.starts_with("NO_COLOR=") || entry.starts_with("XDG_CONFIG_HOME=") || entry.starts_with("HOME=") ||
        entry.starts_with("DISPLAY=") || entry.starts_with("WAYLAND_DISPLAY=")) {
      continue;
    }
    env.push_back(entry);
  }
  env.insert(env.end(), set.begin(), set.end());
  return env;
}

// A failure to launch is reported through EXPECT_TRUE, but the result is still returned, so the
// caller's status check fails as well instead of the test stopping here.
ProcessResult run_desktop(const std::vector<std::string>& set, std::optional<std::string> cwd = std::nullopt) {
  ProcessSpec spec{.program = kDesktopProgram, .env = environment(set)};
  spec.cwd = std::move(cwd);
  spec.timeout = std::chrono::seconds(60);
  ProcessResult r = run_process(spec);
  EXPECT_TRUE(r.ran()) << spec.program << ": " << system_error_text(r.error());
  return r;
}

// Splits on newlines and keeps only lines that end in one: "a\nb" gives {"a"}, so a final line
// without a newline is not counted.
std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  for (std::size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1) {
    out.push_back(text.substr(start, nl - start));
  }
  return out;
}

bool looks_like_timestamp(const std::string& s) {
  // 2025-01-02T03:04:05.123456Z
  if (s.size() != 27 || s[4] != '-' || s[7] != '-' || s[10] != 'T' || s[13] != ':' || s[16] != ':' || s[19] != '.' ||
      s[26] != 'Z') {
    return false;
  }
  for (const std::size_t i : {0, 1, 2, 3, 5, 6, 8, 9, 11, 12, 14, 15, 17, 18, 20, 21, 22, 23, 24, 25}) {
    if (s[i] < '0' || s[i] > '9') return false;
  }
  return true;
}

// An ai_config.json of {} adds exactly one stdout line, the parse warning after the banner, and
// the workspaces folder is still made under XDG_CONFIG_HOME.
TEST(DesktopStart, BannerFirstThenTheAiConfigurationLines) {
  test::TempDir home;
  test::write_file(home.path() / "VYR" / "ai_config.json", "{}");  // refused: one parse warning
  const auto r = run_desktop({"XDG_CONFIG_HOME=" + home.path().string(), "NO_COLOR=1"});
  ASSERT_EQ(r.status, kStartFailure) << r.err;
  EXPECT_EQ(r.err, kNoDisplay);
  const auto out = lines(r.out);
  ASSERT_EQ(out.size(), 2u) << r.out;
  EXPECT_TRUE(looks_like_timestamp(out[0].substr(0, 27))) << out[0];
  EXPECT_EQ(out[0].substr(27), kBanner);
  EXPECT_NE(out[1].find(" WARN vyr_desktop::ai_brain: Failed to parse AI config from "), std::string::npos) << out[1];
  EXPECT_TRUE(fs::is_directory(home.path() / "VYR" / "workspaces"));
}

TEST(DesktopStart, ColourFollowsNoColor) {
  // Unset and empty NO_COLOR both keep colour, and only a non-empty value turns it off; colour is
  // detected as any ESC byte in stdout.
  const std::pair<std::optional<std::string>, bool> cases[] = {{std::nullopt, true}, {"", true}, {"1", false}};
  for (const auto& [no_color, colour] : cases) {
    test::TempDir home;
    std::vector<std::string> set{"XDG_CONFIG_HOME=" + home.path().string()};
    if (no_color) set.push_back("NO_COLOR=" + *no_color);
    const auto r = run_desktop(set);
    const std::string label = no_color ? "NO_COLOR=\"" + *no_color + "\"" : "NO_COLOR unset";
    ASSERT_EQ(r.status, kStartFailure) << label << r.err;
    EXPECT_EQ(r.out.find('\x1b') != std::string::npos, colour) << label << ": " << r.out;
    // The banner is searched for without its timestamp and level, since colour codes may sit
    // between them.
    EXPECT_NE(r.out.find("🚀 VYR Desktop v3.0.0 starting...\n"), std::string::npos) << label;
  }
}

// A file in place of the workspaces folder is neither replaced nor reported, and start-up goes on
// to the display failure.
TEST(DesktopStart, AFileNamedWorkspacesDoesNotStopStartUp) {
  test::TempDir home;
  test::write_file(home.path() / "VYR" / "workspaces", "not a folder");
  const auto r = run_desktop({"XDG_CONFIG_HOME=" + home.path().string(), "NO_COLOR=1"});
  EXPECT_EQ(r.status, kStartFailure) << r.err;
  EXPECT_EQ(lines(r.out).size(), 1u) << r.out;  // the banner, and nothing said about the folder
  EXPECT_TRUE(fs::is_regular_file(home.path() / "VYR" / "workspaces"));
}

// With HOME and XDG_CONFIG_HOME both stripped, the per-user folder falls back to the working
// directory given to the child.
TEST(DesktopStart, WithoutAnyConfigFolderTheCurrentFolderHoldsVyr) {
  test::TempDir cwd;
  const auto r = run_desktop({"NO_COLOR=1"}, cwd.path().string());
  EXPECT_EQ(r.status, kStartFailure) << r.err;
  EXPECT_TRUE(fs::is_directory(cwd.path() / "VYR" / "workspaces"));
}

}  // namespace
}  // namespace vyr
