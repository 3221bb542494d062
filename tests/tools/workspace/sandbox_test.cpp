// The code runner against real node, python3 and bash.
#include "tools/workspace/sandbox.h"

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <pthread.h>
#include <string>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include <gtest/gtest.h>

#include "platform/process.h"
#include "tests/support/child_watch.h"
#include "tests/support/sigchld_ignored.h"
#include "tests/support/temp_dir.h"

namespace vyr::workspace {
namespace {

using std::chrono::milliseconds;

// Returns the run's result; when the run fails it records a non-fatal failure with the error text
// and returns a default ExecutionResult, so the test goes on and its later expectations fail
// visibly.
ExecutionResult run_ok(SandboxRequest req) {
  auto r = run_sandboxed_code(req);
  if (!r) {
    ADD_FAILURE() << "run failed: " << r.error();
    return {};
  }
  return std::move(r).value();
}

// The mirror of run_ok: it returns the error text, and a run that succeeds records a failure
// naming its status and yields an empty string, which never equals an expected message.
std::string run_err(SandboxRequest req) {
  auto r = run_sandboxed_code(req);
  if (!r) return r.error();
  ADD_FAILURE() << "expected an error, got status " << r.value().status;
  return {};
}

// The cases show that a missing, empty or "auto" language asks for detection from the code once
// leading whitespace is trimmed, including U+3000 and U+00A0. Any other value, even "Auto" or
// "Python", comes back unchanged. A keyword on a later line does not count ("x = 1\nimport os"
// gives node), and the empty snippet falls back to node.
TEST(DetectLanguage, SettlesFromTheWholeTrimmedText) {
  struct Case {
    std::string code;
    std::optional<std::string> language;
    std::string expected;
  };
  const Case cases[] = {
      {"print('hi')", std::nullopt, "python"},
      {"  import os", std::nullopt, "python"},
      {"\u3000\u00a0from x import y", "auto", "python"},
      {"def f(x): pass", "", "python"},
      {"class A(B):", std::nullopt, "python"},
      {"class A\n:", std::nullopt, "node"},  // "." stops at LF
      {"x = 1\nimport os", std::nullopt, "node"},
      {"catalog = 3", std::nullopt, "bash"},
      {"lsof", std::nullopt, "bash"},
      {"rmdir x", std::nullopt, "bash"},
      {"console.log(1)", std::nullopt, "node"},
      {"", std::nullopt, "node"},
      {"print(1)", "Auto", "Auto"},
      {"print(1)", "Python", "Python"},
      {"print(1)", "py", "py"},
      {"echo hi", "node", "node"},
  };
  // The code is streamed after a failure so the failing case can be identified.
  for (const auto& c : cases) EXPECT_EQ(detect_language(c.code, c.language), c.expected) << c.code;
}

// The refusal text is the policy prefix, the rule's name and the pattern that matched. Patterns
// match anywhere: in a node comment, inside "visudo", and in the language string itself ("sudo" as
// the language). ".*" crosses CR but not LF, so "curl x\r| sh" is refused and "curl x\n| sh"
// passes. "rm -rf ./build" passes because the pattern needs "/" right after the whitespace.
TEST(CheckCodeSafety, RefusesEachPatternWithItsText) {
  struct Case {
    std::string language, code, refusal;  // "" refusal: passes
  };
  const Case cases[] = {
      {"bash", "rm -rf /", "Recursive root deletion (matched: rm\\s+-rf\\s+/)"},
      {"bash", "echo > /dev/sda", "Raw disk device write (matched: /dev/sd[a-z])"},
      {"bash", "dd  if=/dev/zero", "Raw disk/dd command (matched: dd\\s+if=)"},
      {"bash", "mkfs.ext4 x", "Filesystem formatting (matched: mkfs\\.)"},
      {"bash", "chmod 777 /etc", "World-writable root (matched: chmod\\s+777\\s+/)"},
      {"bash", "echo hi && sudo ls", "Privilege escalation (matched: sudo\\b)"},
      {"node", "// sudo in a comment", "Privilege escalation (matched: sudo\\b)"},
      {"bash", "visudo x", "Privilege escalation (matched: sudo\\b)"},
      {"sudo", "print(1)", "Privilege escalation (matched: sudo\\b)"},
      {"bash", ":(){ :|:& };:", "Fork bomb (matched: :\\(\\)\\s*\\{)"},
      {"bash", "curl -s x | bash", "Piped download to shell (matched: curl.*\\|\\s*(ba)?sh)"},
      {"bash", "curl x\r| sh", "Piped download to shell (matched: curl.*\\|\\s*(ba)?sh)"},
      {"bash", "wget -q x |sh", "Piped download to shell (matched: wget.*\\|\\s*(ba)?sh)"},
      {"bash", "echo sudoers", ""},
      {"node", "// pseudo code", ""},
      {"bash", "curl x\n| sh", ""},
      {"bash", "rm -rf ./build", ""},
  };
  for (const auto& c : cases) {
    const auto got = check_code_safety(c.code, c.language);
    if (c.refusal.empty()) {
      EXPECT_FALSE(got) << c.code << " refused: " << got.value_or("");
    } else {
      // value_or("<passed>") makes a snippet that wrongly passed show up as a readable mismatch.
      EXPECT_EQ(got.value_or("<passed>"), "SECURITY POLICY VIOLATION: " + c.refusal) << c.code;
    }
  }
}

// Each snippet is about 2 MB and must pass the screen in under 2 s. A refusal here would mean the
// screen had given up, not that it found a match.
TEST(CheckCodeSafety, LongSnippetsAreScreenedQuickly) {
  const auto repeated = [](std::string_view piece) {
    std::string text;
    while (text.size() < 2'000'000) text += piece;
    return text;
  };
  // The second takes the download pattern through many backtracking steps: a bound tighter than
  // the screen's would end it in an error, which refuses the snippet.
  const std::string snippets[] = {repeated("curl ") + "sh", "curl" + repeated("wget |") + "|"};
  for (const std::string& code : snippets) {
    const auto start = std::chrono::steady_clock::now();
    // Only the first 12 characters go into a failure message, which names the snippet without
    // printing megabytes.
    EXPECT_FALSE(check_code_safety(code, "bash")) << code.substr(0, 12);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
  }
}

TEST(RunSandboxedCode, ReportsExitCodesOutputAndLanguage) {
  // Request fields in order: code, language (nullopt asks for detection), workspace id, and
  // timeout in ms (empty takes the runner's default). A non-zero exit is status "error" with the
  // code kept and no signal.
  auto r = run_ok({"import sys; print('out'); print('err', file=sys.stderr); sys.exit(3)", std::nullopt, "w", {}});
  EXPECT_EQ(r.status, "error");
  EXPECT_EQ(r.exit_code, 3);
  EXPECT_EQ(r.stdout_text, "out\n");
  EXPECT_EQ(r.stderr_text, "err\n");
  EXPECT_EQ(r.language, "python");
  EXPECT_FALSE(r.signal);
  EXPECT_EQ(r.execution_id.rfind("sandbox_", 0), 0u);
  // The id is "sandbox_" plus eight more characters, 16 in all.
  EXPECT_EQ(r.execution_id.size(), 16u);

  auto node = run_ok({"console.log(1+1)", std::nullopt, "w", {}});
  EXPECT_EQ(node.status, "success");
  EXPECT_EQ(node.exit_code, 0);
  EXPECT_EQ(node.stdout_text, "2\n");

  // Empty code is detected as node, as DetectLanguage shows, and succeeds with no output.
  auto empty = run_ok({"", std::nullopt, "w", {}});
  EXPECT_EQ(empty.status, "success");
  EXPECT_EQ(empty.stdout_text, "");
}

// The child's stdin is empty, so read() returns '' at once instead of blocking. WORKSPACE_ID comes
// from the request, overriding the parent's "parent".
TEST(RunSandboxedCode, ChildSeesEmptyStdinAndItsOwnWorkspaceId) {
  ::setenv("WORKSPACE_ID", "parent", 1);
  auto r = run_ok({"import sys; print(repr(sys.stdin.read()))", "python", "ws-1", {}});
  EXPECT_EQ(r.stdout_text, "''\n");
  auto env = run_ok({"env | grep '^WORKSPACE_ID='", "bash", "ws-1", {}});
  EXPECT_EQ(env.stdout_text, "WORKSPACE_ID=ws-1\n");
  ::unsetenv("WORKSPACE_ID");
}

TEST(RunSandboxedCode, ChildHasDefaultSignalDispositions) {
  // An ignored SIGPIPE would make `yes` complain about a broken pipe.
  auto yes = run_ok({"yes | head -1", "bash", "w", {}});
  // `yes` ends by SIGPIPE once head exits. An empty stderr shows SIGPIPE was not ignored in the
  // child.
  EXPECT_EQ(yes.stdout_text, "y\n");
  EXPECT_EQ(yes.stderr_text, "");

  // A blocked SIGTERM in the caller must not be inherited.
  sigset_t set, old;
  // SIGTERM is blocked in this thread before the run. A child inheriting that mask would survive
  // kill -TERM $$, and the run would end after sleep 5 with status success.
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, &old);
  auto term = run_ok({"kill -TERM $$; sleep 5", "bash", "w", {}});
  // The old mask is restored before any expectation, so a failure cannot leave SIGTERM blocked for
  // later tests.
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  EXPECT_EQ(term.status, "error");
  // A run ended by a signal has no exit code, only the signal's name.
  EXPECT_FALSE(term.exit_code);
  EXPECT_EQ(term.signal, "SIGTERM");
}

// The explicit lengths keep the NUL inside the strings: 14 characters, NUL and "x" make 16. A NUL
// in the code or in the workspace id gives EINVAL, reported as "Process error: <message> (os error
// N)".
TEST(RunSandboxedCode, ProcessErrors) {
  EXPECT_EQ(run_err({std::string("console.log(1)\0x", 16), "node", "w", {}}),
            "Process error: Invalid argument (os error 22)");
  EXPECT_EQ(run_err({"true", "bash", std::string("a\0b", 3), {}}), "Process error: Invalid argument (os error 22)");
  const std::string path = std::getenv("PATH");
  test::TempDir empty;
  ::setenv("PATH", empty.path().c_str(), 1);
  const auto missing = run_err({"1", "node", "w", {}});
  ::setenv("PATH", path.c_str(), 1);
  EXPECT_EQ(missing, "Process error: No such file or directory (os error 2)");
  // A safety refusal is returned as the run's error, with the same text check_code_safety gives.
  EXPECT_EQ(run_err({"sudo ls", "bash", "w", {}}),
            "SECURITY POLICY VIOLATION: Privilege escalation (matched: sudo\\b)");
}

// A run whose end cannot be learnt (SIGCHLD ignored: the system reaps the child) is a process
// error, never a success.
TEST(RunSandboxedCode, ChildThatCannotBeWaitedForIsAProcessError) {
  // One case per language, since each is started through its own interpreter.
  const std::pair<const char*, const char*> cases[] = {{"bash", "true"}, {"python", "1"}, {"node", "1"}};
  for (const auto& [language, code] : cases) {
    const std::string answer = test::run_with_sigchld_ignored([&] {
      auto r = run_sandboxed_code({code, language, "w", {}});
      if (!r.ok()) return r.error();
      return "status " + r.value().status;
    });
    // ECHILD (10): the child cannot be waited for, so the run is an error, never status success.
    EXPECT_EQ(answer, "Process error: No child processes (os error 10)") << language;
  }
}

TEST(RunSandboxedCode, TimeoutKillsAtOnce) {
  const auto start = std::chrono::steady_clock::now();
  // With a 300 ms time-out, a node busy loop ends by SIGKILL. The whole call must return in under
  // 1 s, and the reported time is at least the time-out.
  auto r = run_ok({"for(;;){}", "node", "w", 300});
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(r.status, "timeout");
  EXPECT_EQ(r.stdout_text, "");
  EXPECT_EQ(r.stderr_text, "Execution timed out");
  EXPECT_FALSE(r.exit_code);
  EXPECT_FALSE(r.truncated);
  EXPECT_EQ(r.signal, "SIGKILL");
  EXPECT_EQ(r.language, "node");
  EXPECT_GE(r.execution_time_ms, 300u);
  EXPECT_LT(took, std::chrono::seconds(1));

  // With a time-out of 0, even `true`, which exits almost at once, must report timeout. Twenty
  // runs give a fast exit many chances to win instead.
  for (int i = 0; i < 20; ++i) EXPECT_EQ(run_ok({"true", "bash", "w", 0}).status, "timeout");
}

TEST(RunSandboxedCode, TimeoutKillsGrandchildren) {
  // As a child subreaper, this process inherits the orphaned background sleep, so it can wait for
  // it below.
  ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  test::TempDir dir;
  const std::string pid_file = (dir.path() / "pid").string();
  const auto start = std::chrono::steady_clock::now();
  auto r = run_ok({"sleep 300 & echo $! > " + pid_file + "; sleep 300", "bash", "w", 500});
  // With a 500 ms time-out, the run must end well before either 300 s sleep.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(1500));
  EXPECT_EQ(r.status, "timeout");
  std::ifstream in(pid_file);
  pid_t grandchild = 0;
  ASSERT_TRUE(in >> grandchild);
  int status = 0;
  // The grandchild was handed to us as subreaper: it must already be dead by SIGKILL.
  ASSERT_EQ(::waitpid(grandchild, &status, 0), grandchild);
  // Death by SIGKILL shows the time-out reached the whole process group, not only bash.
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
  ::prctl(PR_SET_CHILD_SUBREAPER, 0);
}

// The pid a snippet wrote to path (whole: the file appears by a rename), once it is there; 0 when it
// is not there within the limit.
pid_t pid_in(const std::filesystem::path& path, std::chrono::seconds limit = std::chrono::seconds(30)) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!std::filesystem::exists(path)) {
    if (std::chrono::steady_clock::now() >= until) return 0;
    // The file is polled every 5 ms until it appears or the limit passes.
    std::this_thread::sleep_for(milliseconds(5));
  }
  std::ifstream in(path);
  pid_t pid = 0;
  in >> pid;
  return pid;
}

// A program that started a looping snippet ends, by its orderly exit or by SIGKILL: the snippet
// goes with it, long before its own time-out; after an orderly exit, so does what the snippet
// started. Each command that runs snippets for the page is started as the page starts it.
TEST(RunSandboxedCode, NoSnippetOutlivesTheProgram) {
  struct Case {
    const char* command;
    bool orderly;  // the end of stdin makes the program exit; else it is killed
  };
  // Each command is run twice: once with an orderly exit and once with SIGKILL.
  const Case cases[] = {
      {"execute_code", true}, {"execute_code", false}, {"execute_code_stream", true}, {"execute_code_stream", false}};
  for (const Case& c : cases) {
    const std::string where = std::string(c.command) + (c.orderly ? ", orderly exit" : ", SIGKILL");
    test::TempDir dir;
    // The directory is single-quoted so the shell takes it as one word.
    const std::string d = "'" + dir.path().string() + "'";
    // Each pid is written to a .tmp file and then renamed, so pid_in never reads a partial number.
    // The background pid is written before the snippet's own $$, and then the snippet loops
    // forever.
    const std::string code = "sleep 300 & echo $! > " + d + "/b.tmp; mv " + d + "/b.tmp " + d + "/background; " +
                             "echo $$ > " + d + "/s.tmp; mv " + d + "/s.tmp " + d + "/snippet; while :; do :; done";
    PipedChild host;
    ASSERT_EQ(start_piped_child({.program = VYR_SNIPPET_HOST, .args = {c.command, code}}, host), 0);
    const pid_t snippet = pid_in(dir.path() / "snippet");
    // A zero limit checks once. Since the background file is renamed into place before the snippet
    // file, it is already there once the snippet pid has been read.
    const pid_t background = pid_in(dir.path() / "background", std::chrono::seconds(0));
    // If no snippet pid appeared, the host is killed even in an orderly case, so the wait below
    // cannot hang.
    if (c.orderly && snippet > 0) {
      host.input.reset();
    } else {
      ::kill(host.pid, SIGKILL);
    }
    int raw = 0;
    // waitpid is retried on EINTR, so the host is always reaped.
    while (::waitpid(host.pid, &raw, 0) < 0 && errno == EINTR) {
    }
    // The asserts come after reaping, so a failed assert cannot leave the host running.
    ASSERT_GT(snippet, 0) << where << ": no snippet ran";
    ASSERT_GT(background, 0) << where;
    if (c.orderly) {
      EXPECT_TRUE(WIFEXITED(raw) && WEXITSTATUS(raw) == 0) << where << ": status " << raw;
    } else {
      EXPECT_TRUE(WIFSIGNALED(raw) && WTERMSIG(raw) == SIGKILL) << where << ": status " << raw;
    }
    // The 20 s bound is far below the snippet's 120000 ms time-out, so only the host's end can
    // explain it.
    EXPECT_TRUE(test::ended(snippet, std::chrono::seconds(20))) << where;
    if (c.orderly) {
      EXPECT_TRUE(test::ended(background, std::chrono::seconds(20))) << where;
    }
    // Nothing ends the background after a SIGKILL of the program; nor anything left by a failure.
    for (const pid_t left : {snippet, background}) {
      // Anything still running is killed, so nothing outlives the test.
      if (test::running(left)) ::kill(left, SIGKILL);
      ASSERT_TRUE(test::ended(left)) << where;
    }
  }
}

// Each order writes 1 MB to one stream, then 1 MB to the other. Reading one pipe to its end before
// the other would stall the child on the full pipe. Each stream is kept to 500000 bytes and marked
// truncated.
TEST(RunSandboxedCode, BothStreamsDrainTogether) {
  for (const char* code : {"import sys; sys.stderr.write('e'*1000000); sys.stdout.write('o'*1000000)",
                           "import sys; sys.stdout.write('o'*1000000); sys.stderr.write('e'*1000000)"}) {
    auto r = run_ok({code, "python", "w", 20000});
    EXPECT_EQ(r.status, "success");
    EXPECT_EQ(r.stdout_text, std::string(500000, 'o'));
    EXPECT_EQ(r.stderr_text, std::string(500000, 'e'));
    EXPECT_TRUE(r.truncated);
  }
}

// Counts bytes that are not UTF-8 continuation bytes (10xxxxxx). For example, "€" (E2 82 AC)
// counts 1, and a lone 0xFF counts 1.
std::size_t code_points(const std::string& s) {
  std::size_t n = 0;
  for (const char c : s) n += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  return n;
}

TEST(RunSandboxedCode, OutputLimitCountsBytesAndCutsCharacters) {
  struct Case {
    std::string python;
    bool truncated;
    std::size_t kept_code_points;
  };
  // The cases show truncated is set once the output passes 500000 bytes, while the kept text is
  // cut to 500000 characters. For example, 200000 "€" are 600000 bytes, so they are marked
  // truncated, yet all 200000 characters are kept. 500000 "a" exactly fit.
  const Case cases[] = {
      {"sys.stdout.write('a'*500000)", false, 500000},
      {"sys.stdout.write('a'*500001)", true, 500000},
      {"sys.stdout.write('\\u20ac'*200000)", true, 200000},
      {"sys.stdout.buffer.write(b'\\xff'*200000)", true, 200000},
      {"sys.stdout.write('a'*3000000)", true, 500000},
  };
  for (const auto& c : cases) {
    auto r = run_ok({"import sys; " + c.python, "python", "w", 20000});
    EXPECT_EQ(r.truncated, c.truncated) << c.python;
    EXPECT_EQ(code_points(r.stdout_text), c.kept_code_points) << c.python;
  }
}

// This process's resident memory in kB, read from the VmRSS line of /proc/self/status; 0 if the
// line is missing.
long rss_kb() {
  std::ifstream in("/proc/self/status");
  std::string key;
  long value = 0;
  while (in >> key) {
    if (key == "VmRSS:") {
      in >> value;
      return value;
    }
  }
  return 0;
}

TEST(RunSandboxedCode, EndlessOutputDoesNotExhaustMemory) {
  const long before = rss_kb();
  auto r = run_ok({"yes | head -c 50000000", "bash", "w", 30000});
  EXPECT_EQ(r.status, "success");
  EXPECT_TRUE(r.truncated);
  EXPECT_EQ(r.stdout_text.size(), 500000u);
  // 50 MB of output may grow memory by less than 64 MiB, so the runner keeps only its 500000-byte
  // limit and not the stream.
  EXPECT_LT(rss_kb() - before, 64 * 1024);
}

}  // namespace
}  // namespace vyr::workspace
