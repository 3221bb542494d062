#include "cli/cli.h"

#include <optional>
#include <string>
#include <unistd.h>

#include "base/io.h"
#include "base/text.h"
#include "base/version.h"
#include "platform/path_lookup.h"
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
  const ProcessResult result = run_process(spec);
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
