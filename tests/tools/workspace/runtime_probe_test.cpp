// The runtime probe with real interpreters and fakes on a per-test PATH.
#include "tools/workspace/runtime_probe.h"

#include <chrono>
#include <cstdlib>

#include <gtest/gtest.h>

#include "platform/path_lookup.h"
#include "tests/support/sigchld_ignored.h"
#include "tests/support/temp_dir.h"

namespace vyr::workspace {
namespace {

namespace fs = std::filesystem;

class ProbeTest : public ::testing::Test {
 protected:
  void SetUp() override { saved_ = std::getenv("PATH"); }
  void TearDown() override { ::setenv("PATH", saved_.c_str(), 1); }
  void use_path(const std::string& p) { ::setenv("PATH", p.c_str(), 1); }
  test::TempDir dir_;
  std::string saved_;
};

TEST_F(ProbeTest, RealInterpretersReportVersionsAndPaths) {
  const auto list = probe_runtimes();
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[0].language, "node");
  EXPECT_EQ(list[1].language, "python");
  EXPECT_EQ(list[2].language, "bash");
  EXPECT_TRUE(list[0].available);
  EXPECT_EQ(list[0].version.value_or("").rfind("v", 0), 0u);
  EXPECT_EQ(list[0].path, find_program("node"));
  EXPECT_NE(list[2].version.value_or("").find("GNU bash"), std::string::npos);
  const auto info = runtime_info();
  EXPECT_EQ(info["arch"], "x86_64");
  EXPECT_EQ(info["platform"], "linux");
  EXPECT_EQ(info["runtimes"][0].size(), 3u);
  EXPECT_FALSE(info["runtimes"][0].contains("path"));
}

TEST_F(ProbeTest, MissingStderrOnlyUnstartableAndHangingPrograms) {
  const fs::path bin = dir_.path() / "bin";
  // node missing; only `python`; bash prints its version on stderr only.
  test::write_file(bin / "python", "#!/bin/sh\necho Python 3\n", true);
  test::write_file(bin / "bash", "#!/bin/sh\necho 'bash 5' >&2\n", true);
  use_path(bin.string());
  auto list = probe_runtimes();
  EXPECT_FALSE(list[0].available);
  EXPECT_FALSE(list[0].version);
  EXPECT_FALSE(list[0].path);
  EXPECT_FALSE(list[1].available);
  EXPECT_TRUE(list[2].available);
  EXPECT_EQ(list[2].version, "");

  // Found but cannot start: an executable whose interpreter does not exist.
  test::write_file(bin / "python3", "#!/no/such/interpreter\n", true);
  list = probe_runtimes();
  EXPECT_TRUE(list[1].available);
  EXPECT_FALSE(list[1].version);
  EXPECT_EQ(list[1].path, (bin / "python3").string());

  // A version run that never ends is bounded and gives no version.
  test::write_file(bin / "python3", "#!/bin/sh\nexec /bin/sleep 300\n", true);
  const auto start = std::chrono::steady_clock::now();
  list = probe_runtimes();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(12));
  EXPECT_TRUE(list[1].available);
  EXPECT_FALSE(list[1].version);
}

// A version run whose end cannot be learnt (SIGCHLD ignored: the system reaps it) gives no version,
// as a program that cannot run does; the program is still found.
TEST_F(ProbeTest, VersionRunThatCannotBeWaitedForGivesNoVersion) {
  const fs::path bin = dir_.path() / "bin";
  for (const char* name : {"node", "python3", "bash"}) test::write_file(bin / name, "#!/bin/sh\necho v1\n", true);
  use_path(bin.string() + ":/usr/bin:/bin");
  const auto describe = [] {
    std::string text;
    for (const auto& s : probe_runtimes()) {
      text += s.language + " " + (s.available ? "found" : "missing") + " " + s.version.value_or("(none)") + "; ";
    }
    return text;
  };
  EXPECT_EQ(describe(), "node found v1; python found v1; bash found v1; ");
  EXPECT_EQ(test::run_with_sigchld_ignored(describe), "node found (none); python found (none); bash found (none); ");
}

}  // namespace
}  // namespace vyr::workspace
