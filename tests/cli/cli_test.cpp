// vyr_cli run as a user runs it: each case gives the arguments (and where it matters PATH, stdin,
// the working folder or the environment) and expects stdout, stderr and the exit status exactly.
// exec runs the real node, python3 and bash found on the test's own PATH; fake programs on a
// per-case PATH stand in only where the real ones cannot be relied on (runtimes, docker, a
// machine with python but no python3).
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "base/io.h"
#include "platform/process.h"
#include "platform/pty.h"
#include "tests/support/temp_dir.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;

const std::string kCli = VYR_CLI_PATH;

const std::string kOk = "\xE2\x9C\x85";                  // U+2705
const std::string kWarn = "\xE2\x9A\xA0\xEF\xB8\x8F";    // U+26A0 U+FE0F
const std::string kCross = "\xE2\x9D\x8C";               // U+274C

const std::string kUsage =
    "VYR CLI v3.0.0 \xE2\x80\x94 Halden Command-Line Interface\n"
    "\n"
    "USAGE: vyr-cli <command> [options]\n"
    "\n"
    "COMMANDS:\n"
    "  version         Show version\n"
    "  runtimes        Check available runtimes (Node, Python, etc.)\n"
    "  exec <lang> <code>  Execute code in sandbox\n"
    "  check <cmd>     Check if a command is safe to run\n"
    "  capabilities    List all agent capabilities\n"
    "  help            Show this help\n"
    "\n"
    "EXAMPLES:\n"
    "  vyr-cli exec node \"console.log('hello')\"\n"
    "  vyr-cli exec python \"print('hello')\"\n"
    "  vyr-cli check \"rm -rf /\"\n";

const std::string kVersion = "VYR CLI v3.0.0\n";
const std::string kExecUsage = "Usage: vyr-cli exec <language> <code>\n";
const std::string kCheckUsage = "Usage: vyr-cli check <command>\n";
const std::string kBlocked = kCross + " BLOCKED: Command contains dangerous patterns\n";
const std::string kSafe = kOk + " SAFE: Command passed security check\n";

std::string capabilities(const std::string& docker_mark) {
  return "VYR Halden Capabilities:\n"
         "  " + kOk + " Sandbox Code Execution (Node/Python/Bash)\n"
         "  " + kOk + " Terminal REPL Sessions\n"
         "  " + kOk + " Git Operations (status/diff/log/branch/add/commit)\n"
         "  " + kOk + " File System Manager (workspace isolation)\n"
         "  " + docker_mark + " Docker Container Sandbox\n"
         "  " + kWarn + " (requires Oracle Instant Client) Oracle Database Connector\n"
         "  " + kOk + " Browser Automation (headless Chrome)\n"
         "  " + kOk + " Package Manager (npm/pip)\n"
         "  " + kOk + " WebSocket Real-Time Server\n"
         "  " + kOk + " Background Agent Loop\n"
         "  " + kOk + " Cloud Sync (Firebase Auth)\n"
         "  " + kOk + " Auto-Updater\n"
         "  " + kOk + " Security Policy Engine\n"
         "  " + kOk + " 40+ Oracle ERP Specialist Agents\n";
}

struct Outcome {
  std::string out;
  std::string err;
  int status = -1;
};

// Runs program with args; env holds NAME=value entries that replace or join this process's
// environment. Fails the test rather than hang past 30 s.
Outcome run(const std::string& program, std::vector<std::string> args,
            const std::vector<std::string>& env = {}, std::optional<std::string> input = {},
            std::optional<std::string> cwd = {}) {
  std::vector<std::string> merged;
  for (char** e = environ; *e; ++e) {
    const std::string_view entry = *e;
    bool replaced = false;
    for (const std::string& o : env) {
      if (entry.substr(0, entry.find('=') + 1) == o.substr(0, o.find('=') + 1)) replaced = true;
    }
    if (!replaced) merged.emplace_back(entry);
  }
  merged.insert(merged.end(), env.begin(), env.end());

  vyr::ProcessSpec spec;
  spec.program = program;
  spec.args = std::move(args);
  spec.env = std::move(merged);
  spec.input = std::move(input);
  spec.cwd = std::move(cwd);
  spec.timeout = std::chrono::seconds(30);
  const vyr::ProcessResult r = vyr::run_process(spec);
  EXPECT_TRUE(r.ran()) << program << ": errno " << r.error();
  EXPECT_FALSE(r.timed_out) << program << " did not end within 30 s";
  return {r.out, r.err, r.status};
}

// A program that records that it was started, then does nothing.
void write_fake(const fs::path& dir, const std::string& name, const fs::path& marker) {
  vyr::test::write_file(dir / name, "#!/bin/sh\ntouch '" + marker.string() + "'\n", true);
}

TEST(cli, CommandTable) {
  vyr::test::TempDir tmp;
  const fs::path marker = tmp.path() / "a-fake-was-started";
  // full: every program, both python3 and python, both pip3 and pip.
  const fs::path full = tmp.path() / "full";
  for (const char* name : {"node", "python3", "python", "bash", "git", "docker", "npm", "pip3", "pip"}) {
    write_fake(full, name, marker);
  }
  // second-best: only python and pip, bash in the second PATH folder; no node, git, docker, npm.
  const fs::path bare = tmp.path() / "bare";
  const fs::path more = tmp.path() / "more";
  for (const char* name : {"python", "pip"}) write_fake(bare, name, marker);
  write_fake(more, "bash", marker);
  const std::string full_path = "PATH=" + full.string();
  const std::string bare_path = "PATH=" + bare.string() + ":" + more.string();
  fs::create_directories(tmp.path() / "work");
  const std::string work = fs::canonical(tmp.path() / "work").string();

  struct Case {
    std::vector<std::string> args;
    std::string out;
    std::string err;
    int status;
    std::vector<std::string> env = {};       // NAME=value over the test's environment
    std::optional<std::string> input = {};   // the tool's own stdin
    std::optional<std::string> cwd = {};
  };
  const Case cases[] = {
      // usage, version, unknown commands
      {{}, kUsage, "", 0},
      {{"help"}, kUsage, "", 0},
      {{"--help"}, kUsage, "", 0},
      {{"-h", "ignored"}, kUsage, "", 0},
      {{"HELP"}, kUsage, "Unknown command: HELP\n", 2},
      {{"-v"}, kUsage, "Unknown command: -v\n", 2},
      {{""}, kUsage, "Unknown command: \n", 2},
      {{"version"}, kVersion, "", 0},
      {{"--version"}, kVersion, "", 0},
      {{"-V", "x"}, kVersion, "", 0},

      // runtimes: full paths, python3 before python, pip3 before pip, "not found"; nothing started
      {{"runtimes"},
       "Checking available runtimes...\n"
       "  Node.js:   " + (full / "node").string() + "\n"
       "  Python:    " + (full / "python3").string() + "\n"
       "  Bash:      " + (full / "bash").string() + "\n"
       "  Git:       " + (full / "git").string() + "\n"
       "  Docker:    " + (full / "docker").string() + "\n"
       "  npm:       " + (full / "npm").string() + "\n"
       "  pip:       " + (full / "pip3").string() + "\n",
       "", 0, {full_path}},
      {{"runtimes", "ignored"},
       "Checking available runtimes...\n"
       "  Node.js:   not found\n"
       "  Python:    " + (bare / "python").string() + "\n"
       "  Bash:      " + (more / "bash").string() + "\n"
       "  Git:       not found\n"
       "  Docker:    not found\n"
       "  npm:       not found\n"
       "  pip:       " + (bare / "pip").string() + "\n",
       "", 0, {bare_path}},

      // exec with the real runtimes: every language word, output plus one LF on success
      {{"exec", "js", "console.log(1+1)"}, "2\n\n", "", 0},
      {{"exec", "node", "console.log('hello')"}, "hello\n\n", "", 0},
      {{"exec", "python", "print('hello')"}, "hello\n\n", "", 0},
      {{"run", "sh", "echo out; echo dropped >&2"}, "out\n\n", "", 0},
      // code words joined with one blank; a failing child: its stderr, "Exit: N", its status
      {{"exec", "bash", "exit", "3"}, "", "\nExit: 3\n", 3},
      {{"exec", "sh", "echo dropped; echo oops >&2; exit 5"}, "", "oops\n\nExit: 5\n", 5},
      {{"exec", "bash", "kill -9 $$"}, "", "\nExit: 137\n", 137},
      // the child reads an empty stdin even when the tool's own has data
      {{"exec", "py", "import sys; print(repr(sys.stdin.read()))"}, "''\n\n", "", 0, {}, "leaked\n"},
      // output decoded once, lossily: F0 9F 98 is one maximal ill-formed subpart
      {{"exec", "py", "import sys; sys.stdout.buffer.write(bytes([0xf0, 0x9f, 0x98, 0x41]))"},
       "\xEF\xBF\xBD" "A\n", "", 0},
      // large output arrives whole
      {{"exec", "py", "print('x' * 300000)"}, std::string(300000, 'x') + "\n\n", "", 0},
      // working folder and environment are inherited
      {{"exec", "bash", "pwd -P; echo \"$VYR_PROBE\""}, work + "\ninherited\n\n", "", 0,
       {"VYR_PROBE=inherited"}, {}, work},
      // exec errors
      {{"exec"}, "", kExecUsage, 2},
      {{"exec", "node"}, "", kExecUsage, 2},
      {{"run", "ruby"}, "", kExecUsage, 2},
      {{"exec", "ruby", "x"}, "", "Error: Unsupported language: ruby\n", 1},
      {{"exec", "Node", "x"}, "", "Error: Unsupported language: Node\n", 1},
      {{"exec", "python", "x"}, "", "Error: Failed to execute: No such file or directory\n", 1,
       {bare_path}},

      // check: joined arguments; both verdicts exit 0
      {{"check", "SUDO", "ls"}, kBlocked, "", 0},
      {{"check", "rm", "-rf", "/x"}, kBlocked, "", 0},
      {{"check", "cat /etc/sudoers"}, kBlocked, "", 0},
      {{"check", "m\xE2\x84\xAA" "fs"}, kBlocked, "", 0},
      {{"check", "rm -fr /"}, kSafe, "", 0},
      {{"check", "dd  if=x"}, kSafe, "", 0},
      {{"check", "", ""}, kSafe, "", 0},
      {{"check"}, "", kCheckUsage, 2},
      {{"check", ""}, "", kCheckUsage, 2},

      // capabilities: line 6 follows docker on PATH
      {{"capabilities"}, capabilities(kOk), "", 0, {full_path}},
      {{"capabilities", "ignored"}, capabilities(kWarn + " (Docker not installed)"), "", 0, {bare_path}},
  };

  for (const Case& c : cases) {
    std::string label = "vyr_cli";
    for (const std::string& a : c.args) label += " '" + a + "'";
    SCOPED_TRACE(label);
    const Outcome o = run(kCli, c.args, c.env, c.input, c.cwd);
    EXPECT_EQ(o.out, c.out);
    EXPECT_EQ(o.err, c.err);
    EXPECT_EQ(o.status, c.status);
  }
  EXPECT_FALSE(fs::exists(marker)) << "runtimes or capabilities started a program";
}

// The error line goes out before the usage text (both streams into one pipe).
TEST(cli, UnknownCommandErrorComesBeforeUsage) {
  const Outcome o = run("bash", {"-c", "exec \"$0\" HELP 2>&1", kCli});
  EXPECT_EQ(o.out, "Unknown command: HELP\n" + kUsage);
  EXPECT_EQ(o.status, 2);
}

// Started with SIGCHLD ignored (as a parent may leave it), the tool cannot learn how its child
// ended: it says it failed to execute rather than report a success.
TEST(cli, ExecChildThatCannotBeWaitedForIsAFailure) {
  const Outcome o = run("bash", {"-c", "trap '' CHLD; exec \"$0\" exec bash 'exit 0'", kCli});
  EXPECT_EQ(o.out, "");
  EXPECT_EQ(o.err, "Error: Failed to execute: No child processes\n");
  EXPECT_EQ(o.status, 1);
}

// The exec child stays in the tool's process group, so a Ctrl+C at the terminal reaches it.
TEST(cli, ExecChildSharesTheToolsProcessGroup) {
  const Outcome o = run(kCli, {"exec", "bash",
                               "for p in $$ $PPID; do read -r _ _ _ _ g _ < /proc/$p/stat; echo $g; done"});
  ASSERT_EQ(o.status, 0) << o.err;
  const std::size_t lf = o.out.find('\n');
  ASSERT_NE(lf, std::string::npos);
  const std::string child_group = o.out.substr(0, lf);
  EXPECT_FALSE(child_group.empty());
  EXPECT_EQ(o.out, child_group + "\n" + child_group + "\n\n");
}

// A snippet that writes its pid to pid_file, then loops at full speed until something ends it.
std::vector<std::string> looping_snippet(const fs::path& pid_file) {
  return {"exec", "bash", "echo $$ > '" + pid_file.string() + "'; while :; do :; done"};
}

// The pid written to path once it is there (at most 30 s); 0 if it never is.
pid_t pid_written_to(const fs::path& path) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (std::chrono::steady_clock::now() < end) {
    pid_t pid = 0;
    if (std::ifstream(path) >> pid && pid > 0) return pid;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return 0;
}

// True once the looping snippet with this pid has ended (at most 10 s); a snippet still running
// then is killed, so that none outlives the test.
bool snippet_ends(pid_t pid) {
  const fs::path proc = "/proc/" + std::to_string(pid);
  const auto running = [&] {
    std::string stat = vyr::test::read_file(proc / "stat");
    std::string cmdline = vyr::test::read_file(proc / "cmdline");
    std::replace(cmdline.begin(), cmdline.end(), '\0', ' ');
    const std::size_t name_end = stat.rfind(')');
    return name_end != std::string::npos && name_end + 2 < stat.size() && stat[name_end + 2] != 'Z' &&
           cmdline.starts_with("bash -c echo $$ > ");
  };
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (running() && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  if (!running()) return true;
  ::kill(pid, SIGKILL);
  return false;
}

// TERM, HUP or INT that another process sends to the tool while exec runs reach the snippet too:
// the tool waits for it and exits with its status, as when the snippet ends by itself.
TEST(cli, ExecPassesSignalsFromOtherProcessesOnToTheChild) {
  for (const int sig : {SIGTERM, SIGHUP, SIGINT}) {
    SCOPED_TRACE(::strsignal(sig));
    vyr::test::TempDir tmp;
    const fs::path pid_file = tmp.path() / "snippet.pid";
    pid_t snippet = 0;
    vyr::ProcessSpec spec{.program = kCli, .args = looping_snippet(pid_file)};
    spec.timeout = std::chrono::seconds(60);
    // Nothing is read from the tool before it ends, so the signal can be sent from here: the tool,
    // not reaped yet, is still the process this pid names.
    spec.on_start = [&](pid_t cli) {
      snippet = pid_written_to(pid_file);
      ::kill(cli, snippet > 0 ? sig : SIGKILL);
    };
    const vyr::ProcessResult r = vyr::run_process(spec);
    ASSERT_GT(snippet, 0) << "the snippet did not start";
    EXPECT_TRUE(snippet_ends(snippet)) << "the snippet outlived the tool";
    EXPECT_FALSE(r.timed_out);
    EXPECT_EQ(r.term_signal, 0);
    EXPECT_EQ(r.status, 128 + sig);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "\nExit: " + std::to_string(128 + sig) + "\n");
  }
}

// Ctrl+C at the terminal ends the tool by SIGINT, as with no handler, and the snippet with it.
TEST(cli, CtrlCAtTheTerminalEndsToolAndSnippet) {
  vyr::test::TempDir tmp;
  const fs::path pid_file = tmp.path() / "snippet.pid";
  vyr::PtyMaster pty;
  ASSERT_EQ(vyr::open_pty(24, 80, pty), 0);
  std::vector<std::string> argv = looping_snippet(pid_file);
  argv.insert(argv.begin(), kCli);
  pid_t cli = -1;
  ASSERT_EQ(vyr::spawn_on_pty(argv, pty.slave_path, &cli), 0);
  const pid_t snippet = pid_written_to(pid_file);
  EXPECT_GT(snippet, 0) << "the snippet did not start";
  if (snippet > 0) {
    EXPECT_TRUE(vyr::write_all(pty.fd.get(), "\x03"));
  }

  int raw = 0;
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  pid_t w;
  while ((w = ::waitpid(cli, &raw, WNOHANG)) == 0 && std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  if (w == 0) {
    ADD_FAILURE() << "the tool outlived Ctrl+C by 30 s";
    ::kill(cli, SIGKILL);
    while (::waitpid(cli, &raw, 0) < 0 && errno == EINTR) {
    }
  }
  EXPECT_TRUE(WIFSIGNALED(raw) && WTERMSIG(raw) == SIGINT) << "wait status " << raw;
  if (snippet > 0) {
    EXPECT_TRUE(snippet_ends(snippet));
  }
}

}  // namespace
