#include "cli/cli.h"

#include <atomic>
#include <csignal>
#include <optional>
#include <pthread.h>
#include <string>
#include <unistd.h>

#include "base/io.h"
#include "base/text.h"
#include "base/version.h"
#include "platform/path_lookup.h"
#include "platform/pidfd.h"
#include "platform/process.h"

namespace vyr::cli {
namespace {

constexpr std::string_view kVersionLine = "VYR CLI v" VYR_VERSION;

constexpr int kOk = 0;
constexpr int kCannotRun = 1;
constexpr int kUsageError = 2;

// Writes text and a LF with one write(2) (retried on EINTR and short writes). A failure (EPIPE
// from a reader that has gone, EBADF from a closed stream) drops the rest of the line.
void write_line(int fd, std::string_view text) {
  std::string line;
  line.reserve(text.size() + 1);
  line.append(text);
  line.push_back('\n');
  write_all(fd, line);
}

void out(std::string_view text) { write_line(STDOUT_FILENO, text); }
void err(std::string_view text) { write_line(STDERR_FILENO, text); }

// argv[first..argc) joined with one blank between each two.
std::string join_args(int argc, const char* const argv[], int first) {
  std::string joined;
  for (int i = first; i < argc; ++i) {
    if (i > first) joined.push_back(' ');
    joined.append(argv[i]);
  }
  return joined;
}

// Lower-cases what can become part of an ASCII pattern: A-Z, and U+212A KELVIN SIGN, the one
// non-ASCII character whose lower case is a lone ASCII letter. (U+0130 lower-cases to "i" +
// U+0307; no pattern ends in 'i', so it can complete none.) Every other byte is kept.
std::string lower_for_patterns(std::string_view text) {
  constexpr std::string_view kKelvin = "\xE2\x84\xAA";  // U+212A, lower case 'k'
  std::string lower;
  lower.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (c >= 'A' && c <= 'Z') {
      lower.push_back(static_cast<char>(c - 'A' + 'a'));
    } else if (text.compare(i, kKelvin.size(), kKelvin) == 0) {
      lower.push_back('k');
      i += kKelvin.size() - 1;
    } else {
      lower.push_back(static_cast<char>(c));
    }
  }
  return lower;
}

// The signals that another process sends to stop the tool; while exec runs they go on to the child.
constexpr int kRelayed[] = {SIGINT, SIGTERM, SIGHUP};

// The pidfd of the exec child while it runs, -1 otherwise; read by relay_signal.
std::atomic<int> g_child_pidfd{-1};
static_assert(std::atomic<int>::is_always_lock_free, "read by a signal handler");

// The handler of kRelayed while an exec child runs. A signal that another process sent (kill(2):
// SI_USER) goes on to the child, which ends or not as it chooses, and the tool exits with its
// status as ever. Any other (Ctrl+C or a hang-up at the terminal, which reach the child through
// the terminal by themselves) takes the default action, as if no handler were set.
void relay_signal(int sig, siginfo_t* info, void*) {
  const int pidfd = g_child_pidfd.load();
  if (info->si_code == SI_USER && pidfd >= 0) {
    signal_pidfd(pidfd, sig);
    return;
  }
  struct sigaction default_action {};
  default_action.sa_handler = SIG_DFL;
  ::sigaction(sig, &default_action, nullptr);
  ::raise(sig);  // blocked while this handler runs: delivered, by default, as it returns
}

// Installs relay_signal for kRelayed, except a signal ignored when the tool started (nohup), which
// stays ignored. The signals are blocked from construction until attach: one sent before the
// child's pidfd is known waits for it rather than end the tool alone. The destructor puts the
// actions and the mask back; a signal still pending then takes its old action. One at a time;
// the tool's one thread only.
class SignalRelay {
 public:
  SignalRelay() {
    struct sigaction relay {};
    relay.sa_sigaction = relay_signal;
    relay.sa_flags = SA_SIGINFO | SA_RESTART;
    sigemptyset(&relay.sa_mask);
    sigemptyset(&handled_);
    for (std::size_t i = 0; i < std::size(kRelayed); ++i) {
      ::sigaction(kRelayed[i], nullptr, &old_[i]);
      if (!(old_[i].sa_flags & SA_SIGINFO) && old_[i].sa_handler == SIG_IGN) continue;
      sigaddset(&handled_, kRelayed[i]);
    }
    pthread_sigmask(SIG_BLOCK, &handled_, &old_mask_);
    for (const int sig : kRelayed) {
      if (sigismember(&handled_, sig)) ::sigaction(sig, &relay, nullptr);
    }
  }
  ~SignalRelay() {
    pthread_sigmask(SIG_BLOCK, &handled_, nullptr);
    if (const int pidfd = g_child_pidfd.exchange(-1); pidfd >= 0) close_fd(pidfd);
    for (std::size_t i = 0; i < std::size(kRelayed); ++i) {
      if (sigismember(&handled_, kRelayed[i])) ::sigaction(kRelayed[i], &old_[i], nullptr);
    }
    pthread_sigmask(SIG_SETMASK, &old_mask_, nullptr);
  }
  SignalRelay(const SignalRelay&) = delete;
  SignalRelay& operator=(const SignalRelay&) = delete;

  // Relays to child from now on (when its pidfd cannot be opened, the signals take their default
  // action, as without a relay) and lets the signals in, those that waited first.
  void attach(pid_t child) {
    g_child_pidfd.store(open_pidfd(child));
    pthread_sigmask(SIG_SETMASK, &old_mask_, nullptr);
  }

 private:
  struct sigaction old_[std::size(kRelayed)] {};
  sigset_t handled_{};
  sigset_t old_mask_{};
};

// run_process(spec) with kRelayed passed on to the child while it runs.
ProcessResult run_relaying_signals(ProcessSpec& spec) {
  SignalRelay relay;
  spec.on_start = [&relay](pid_t child) { relay.attach(child); };
  return run_process(spec);
}

int print_version() {
  out(kVersionLine);
  return kOk;
}

int report_runtimes() {
  struct Row {
    std::string_view label;
    std::string_view program;
    std::string_view fallback;  // looked up only when program is not found; empty: none
  };
  static constexpr Row kRows[] = {
      {"  Node.js:   ", "node", ""},     {"  Python:    ", "python3", "python"},
      {"  Bash:      ", "bash", ""},     {"  Git:       ", "git", ""},
      {"  Docker:    ", "docker", ""},   {"  npm:       ", "npm", ""},
      {"  pip:       ", "pip3", "pip"},
  };
  out("Checking available runtimes...");
  for (const Row& row : kRows) {
    std::optional<std::string> found = find_program(row.program);
    if (!found && !row.fallback.empty()) found = find_program(row.fallback);
    std::string line(row.label);
    line.append(found ? *found : "not found");
    out(line);
  }
  return kOk;
}

int run_code(int argc, const char* const argv[]) {
  struct Language {
    std::string_view word;
    const char* program;
    const char* flag;
  };
  static constexpr Language kLanguages[] = {
      {"node", "node", "-e"},      {"js", "node", "-e"},   {"python", "python3", "-c"},
      {"py", "python3", "-c"},     {"bash", "bash", "-c"}, {"sh", "bash", "-c"},
  };
  if (argc < 4) {
    err("Usage: vyr-cli exec <language> <code>");
    return kUsageError;
  }
  const std::string code = join_args(argc, argv, 3);
  const std::string_view word = argv[2];
  const Language* language = nullptr;
  for (const Language& l : kLanguages) {
    if (l.word == word) language = &l;
  }
  if (!language) {
    err("Error: Unsupported language: " + std::string(word));
    return kCannotRun;
  }

  ProcessSpec spec;
  spec.program = language->program;
  spec.args = {language->flag, code};
  spec.own_group = false;  // no time-out to enforce; Ctrl+C at the terminal must reach the child
  const ProcessResult result = run_relaying_signals(spec);
  if (!result.ran()) {
    err("Error: Failed to execute: " + system_error_text(result.error()));
    return kCannotRun;
  }
  if (result.status == 0) {
    out(lossy_utf8(result.out));
    return kOk;
  }
  err(lossy_utf8(result.err));
  err("Exit: " + std::to_string(result.status));
  return result.status;
}

int check_command(int argc, const char* const argv[]) {
  const std::string command = join_args(argc, argv, 2);
  if (command.empty()) {
    err("Usage: vyr-cli check <command>");
    return kUsageError;
  }
  if (is_dangerous_command(command)) {
    out("❌ BLOCKED: Command contains dangerous patterns");
  } else {
    out("✅ SAFE: Command passed security check");
  }
  return kOk;
}

int list_capabilities() {
  out("VYR Halden Capabilities:");
  out("  ✅ Sandbox Code Execution (Node/Python/Bash)");
  out("  ✅ Terminal REPL Sessions");
  out("  ✅ Git Operations (status/diff/log/branch/add/commit)");
  out("  ✅ File System Manager (workspace isolation)");
  // Looked up only now, after the lines above are out.
  if (find_program("docker")) {
    out("  ✅ Docker Container Sandbox");
  } else {
    out("  ⚠️ (Docker not installed) Docker Container Sandbox");
  }
  out("  ⚠️ (requires Oracle Instant Client) Oracle Database Connector");
  out("  ✅ Browser Automation (headless Chrome)");
  out("  ✅ Package Manager (npm/pip)");
  out("  ✅ WebSocket Real-Time Server");
  out("  ✅ Background Agent Loop");
  out("  ✅ Cloud Sync (Firebase Auth)");
  out("  ✅ Auto-Updater");
  out("  ✅ Security Policy Engine");
  out("  ✅ 40+ Oracle ERP Specialist Agents");
  return kOk;
}

}  // namespace

void print_usage() {
  static constexpr std::string_view kLines[] = {
      "VYR CLI v" VYR_VERSION " — Halden Command-Line Interface",
      "",
      "USAGE: vyr-cli <command> [options]",
      "",
      "COMMANDS:",
      "  version         Show version",
      "  runtimes        Check available runtimes (Node, Python, etc.)",
      "  exec <lang> <code>  Execute code in sandbox",
      "  check <cmd>     Check if a command is safe to run",
      "  capabilities    List all agent capabilities",
      "  help            Show this help",
      "",
      "EXAMPLES:",
      "  vyr-cli exec node \"console.log('hello')\"",
      "  vyr-cli exec python \"print('hello')\"",
      "  vyr-cli check \"rm -rf /\"",
  };
  for (std::string_view line : kLines) out(line);
}

bool is_dangerous_command(std::string_view command) {
  const std::string lower = lower_for_patterns(command);
  for (std::string_view pattern : DANGEROUS_PATTERNS) {
    if (lower.find(pattern) != std::string::npos) return true;
  }
  return false;
}

int cli_main(int argc, const char* const argv[]) {
  if (argc < 2) {
    print_usage();
    return kOk;
  }
  const std::string_view command = argv[1];
  if (command == "help" || command == "--help" || command == "-h") {
    print_usage();
    return kOk;
  }
  if (command == "version" || command == "--version" || command == "-V") return print_version();
  if (command == "runtimes") return report_runtimes();
  if (command == "exec" || command == "run") return run_code(argc, argv);
  if (command == "check") return check_command(argc, argv);
  if (command == "capabilities") return list_capabilities();
  err("Unknown command: " + std::string(command));
  print_usage();
  return kUsageError;
}

}  // namespace vyr::cli
