/*
 * Checks program lookup over a colon-separated search list. The first entry holding a regular
 * executable file of that name wins. Empty and relative entries resolve against the current
 * folder, and symlinks are returned as found. find_program_in takes PATH only from the given
 * environment and uses this process's PATH only when no environment is given.
 */
#include "platform/path_lookup.h"

#include <filesystem>
#include <gtest/gtest.h>
#include <unistd.h>

#include "tests/support/temp_dir.h"

namespace vyr {
namespace {

TEST(PathLookup, FirstRegularExecutableWins) {
  test::TempDir t;
  const auto a = t.path() / "a", b = t.path() / "b", c = t.path() / "c";
  std::filesystem::create_directories(a / "tool");         // a folder named like the program
  test::write_file(b / "tool", "#!/bin/sh\n", false);      // not executable
  test::write_file(c / "tool", "#!/bin/sh\n", true);
  const std::string path = a.string() + ":" + b.string() + ":" + c.string();
  // Folder a holds a directory and b a non-executable file by that name, so only c qualifies
  // though it comes last.
  EXPECT_EQ(find_on_path("tool", path), (c / "tool").string());
  EXPECT_EQ(find_on_path("missing", path), std::nullopt);
  EXPECT_EQ(find_on_path("", path), std::nullopt);
}

TEST(PathLookup, EmptyAndRelativeEntriesMeanTheCurrentFolder) {
  test::TempDir t;
  test::write_file(t.path() / "tool", "#!/bin/sh\n", true);
  test::write_file(t.path() / "bin" / "other", "#!/bin/sh\n", true);
  const auto old = std::filesystem::current_path();
  std::filesystem::current_path(t.path());
  // The expectations are built from the current folder as the process reports it, since the lookup
  // joins entries to it.
  const std::string cwd = std::filesystem::current_path().string();
  // The empty entry between the two colons stands for the current folder, as does the trailing
  // empty entry below.
  EXPECT_EQ(find_on_path("tool", "/nonexistent::/also-not"), cwd + "/tool");
  EXPECT_EQ(find_on_path("tool", "/nonexistent:"), cwd + "/tool");
  EXPECT_EQ(find_on_path("other", "bin"), cwd + "/bin/other");
  // EXPECT failures do not leave the test early, so the folder is always restored.
  std::filesystem::current_path(old);
}

TEST(PathLookup, SymlinksAreNotResolved) {
  test::TempDir t;
  test::write_file(t.path() / "real" / "python3.11", "#!/bin/sh\n", true);
  std::filesystem::create_directories(t.path() / "bin");
  std::filesystem::create_symlink(t.path() / "real" / "python3.11", t.path() / "bin" / "python3");
  // The answer is the link in bin, not the python3.11 it points to.
  EXPECT_EQ(find_on_path("python3", (t.path() / "bin").string()), (t.path() / "bin" / "python3").string());
}

TEST(PathLookup, OnTheChildEnvironmentsPath) {
  test::TempDir t;
  test::write_file(t.path() / "bin" / "vyr-tool", "#!/bin/sh\n", true);
  const std::string tool = (t.path() / "bin" / "vyr-tool").string();
  struct Case {
    Environment env;
    const char* name;
    std::optional<std::string> found;
  };
  const Case cases[] = {
      {std::vector<std::string>{"HOME=/x", "PATH=" + (t.path() / "bin").string()}, "vyr-tool", tool},
      {std::vector<std::string>{"PATH=/nonexistent"}, "vyr-tool", std::nullopt},
      {std::vector<std::string>{"HOME=/x"}, "sh", std::nullopt},  // sets no PATH: nothing, not ours
      {std::vector<std::string>{"XPATH=/bin"}, "sh", std::nullopt},
      {std::nullopt, "sh", find_program("sh")},                   // none: this process's PATH
  };
  for (const Case& c : cases) EXPECT_EQ(find_program_in(c.env, c.name), c.found) << c.name;
  EXPECT_TRUE(find_program("sh").has_value());
}

}  // namespace
}  // namespace vyr
