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
  const std::string cwd = std::filesystem::current_path().string();
  EXPECT_EQ(find_on_path("tool", "/nonexistent::/also-not"), cwd + "/tool");
  EXPECT_EQ(find_on_path("tool", "/nonexistent:"), cwd + "/tool");
  EXPECT_EQ(find_on_path("other", "bin"), cwd + "/bin/other");
  std::filesystem::current_path(old);
}

TEST(PathLookup, SymlinksAreNotResolved) {
  test::TempDir t;
  test::write_file(t.path() / "real" / "python3.11", "#!/bin/sh\n", true);
  std::filesystem::create_directories(t.path() / "bin");
  std::filesystem::create_symlink(t.path() / "real" / "python3.11", t.path() / "bin" / "python3");
  EXPECT_EQ(find_on_path("python3", (t.path() / "bin").string()), (t.path() / "bin" / "python3").string());
}

}  // namespace
}  // namespace vyr
