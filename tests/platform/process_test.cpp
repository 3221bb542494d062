#include "platform/process.h"

#include <chrono>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include "core/text.h"
#include "tests/support/temp_dir.h"

namespace vyr {
namespace {

using namespace std::chrono_literals;

ProcessResult sh(const std::string& script, std::optional<std::chrono::milliseconds> timeout = std::nullopt) {
  ProcessSpec spec{.program = "sh", .args = {"-c", script}};
  spec.timeout = timeout;
  return run_process(spec);
}

TEST(RunProcess, ExitStatusesAndSignals) {
  EXPECT_EQ(sh("exit 0").status, 0);
  EXPECT_EQ(sh("exit 3").status, 3);
  const auto killed = sh("kill -9 $$");
  EXPECT_EQ(killed.status, 137);
  EXPECT_EQ(killed.term_signal, 9);
}

TEST(RunProcess, SpawnFailureIsReportedNotThrown) {
  const auto r = run_process({.program = "vyr-no-such-program"});
  EXPECT_FALSE(r.started());
  EXPECT_EQ(system_error_text(r.spawn_error), "No such file or directory");
  test::TempDir t;
  test::write_file(t.path() / "noexec", "#!/bin/sh\n", false);
  EXPECT_EQ(run_process({.program = (t.path() / "noexec").string()}).spawn_error, EACCES);
  // A NUL would cut the argument short: "rm\0 -rf" must never run as "rm".
  EXPECT_EQ(run_process({.program = "echo", .args = {std::string("a\0b", 3)}}).spawn_error, EINVAL);
  EXPECT_EQ(run_process({.program = std::string("echo\0x", 6)}).spawn_error, EINVAL);
}

TEST(RunProcess, DrainsBothPipesTogether) {
  // 1 MB to stderr before anything to stdout: reading one pipe at a time would deadlock.
  const auto r = sh("head -c 1000000 /dev/zero >&2; echo done", 20s);
  EXPECT_FALSE(r.timed_out);
  EXPECT_EQ(r.err.size(), 1000000u);
  EXPECT_EQ(r.out, "done\n");
}

TEST(RunProcess, CaptureIsBoundedButTheChildIsNotBlocked) {
  ProcessSpec spec{.program = "sh", .args = {"-c", "head -c 300000 /dev/zero; echo end >&2"}, .max_capture = 1000};
  spec.timeout = 20s;
  const auto r = run_process(spec);
  EXPECT_FALSE(r.timed_out);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out.size(), 1000u);
  EXPECT_TRUE(r.out_truncated);
  EXPECT_EQ(r.err, "end\n");
  EXPECT_FALSE(r.err_truncated);
}

TEST(RunProcess, SplitMultibyteCharacterSurvives) {
  // The euro sign's bytes arrive in two writes; decoding happens once over the whole capture.
  const auto r = sh("printf '\\342\\202'; sleep 0.05; printf '\\254'");
  EXPECT_EQ(lossy_utf8(r.out), "\xE2\x82\xAC");
}

TEST(RunProcess, ChildSignalStateIsClean) {
  signal(SIGPIPE, SIG_IGN);  // as the programs do; the child must not inherit it
  const auto r = sh("grep -E '^(SigIgn|SigBlk)' /proc/self/status");
  ASSERT_EQ(r.status, 0) << r.err;
  // SIGPIPE is signal 13: bit 0x1000 of the mask.
  const auto ign = r.out.substr(r.out.find("SigIgn:") + 7);
  const unsigned long long ign_mask = std::stoull(ign, nullptr, 16);
  EXPECT_EQ(ign_mask & 0x1000ull, 0u) << r.out;
  EXPECT_NE(r.out.find("SigBlk:\t0000000000000000"), std::string::npos) << r.out;
}

TEST(RunProcess, ChildSeesOnlyStandardDescriptors) {
  int sv[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);  // not close-on-exec, like an accepted socket
  const int leaked = open("/dev/null", O_RDONLY);          // neither
  const auto r = sh("ls /proc/self/fd");
  close(sv[0]);
  close(sv[1]);
  close(leaked);
  // ls itself opens one descriptor for the listing (3).
  EXPECT_EQ(r.out, "0\n1\n2\n3\n");
}

TEST(RunProcess, TimeoutKillsTheWholeGroup) {
  const auto start = std::chrono::steady_clock::now();
  const auto r = sh("sleep 100 & sleep 100", 300ms);
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_TRUE(r.timed_out);
  EXPECT_EQ(r.status, 137);
  EXPECT_LT(took, 3s);
}

TEST(RunProcess, ChildThatClosesItsOutputsStillTimesOut) {
  const auto start = std::chrono::steady_clock::now();
  const auto r = sh("exec >&- 2>&-; sleep 100", 300ms);
  EXPECT_TRUE(r.timed_out);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
}

TEST(RunProcess, StdinIsEmptyOrFed) {
  EXPECT_EQ(sh("cat").out, "");
  ProcessSpec spec{.program = "cat", .input = std::string(200000, 'x')};
  EXPECT_EQ(run_process(spec).out.size(), 200000u);
  // A child that exits without reading its input must not take the caller down with SIGPIPE.
  signal(SIGPIPE, SIG_DFL);
  ProcessSpec early{.program = "true", .input = std::string(1 << 20, 'y')};
  EXPECT_EQ(run_process(early).status, 0);
  signal(SIGPIPE, SIG_IGN);
}

TEST(RunProcess, EnvironmentAndWorkingFolder) {
  test::TempDir t;
  ProcessSpec spec{.program = "sh", .args = {"-c", "echo $ONLY; pwd"}, .env = std::vector<std::string>{"ONLY=1"},
                   .cwd = t.path().string()};
  const auto r = run_process(spec);
  EXPECT_EQ(r.out, "1\n" + std::filesystem::canonical(t.path()).string() + "\n");
}

}  // namespace
}  // namespace vyr
