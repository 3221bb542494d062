/*
 * Runs one snippet as a child process. run_sandboxed_code settles the language, screens
 * "{language} {code}" against the danger patterns, starts python, bash or node with the code as an
 * argument, and turns the process result into an ExecutionResult. The patterns are compiled once,
 * on first use, into function-local statics shared by all threads. execute_code and
 * execute_code_stream are the command front ends: they answer with the record as JSON or a
 * one-line status, or with the run's error text.
 */
#include "tools/workspace/sandbox.h"

#include <array>
#include <chrono>
#include <cstring>
#include <exception>
#include <memory>
#include <stdexcept>
#include <vector>

#include "base/json_write.h"
#include "base/random_id.h"
#include "base/regex.h"
#include "base/text.h"
#include "base/unicode.h"
#include "platform/path_lookup.h"
#include "platform/process.h"
#include "tools/workspace/tool_text.h"

extern char** environ;

namespace vyr::workspace {
namespace {

// A pattern compiled once, JIT-compiled (the interpreter is quadratic on some of these patterns
// over long snippets) and bounded by PCRE2's own match limit, as the screen has always run.
class JitPattern {
 public:
  // A pattern that fails to compile throws std::logic_error; when that happens while the statics
  // are first built, the throw passes through check_code_safety and reaches run_sandboxed_code's
  // catch.
  explicit JitPattern(const char* pattern) {
    std::string error;
    std::optional<Regex> compiled = Regex::compile(pattern, &error,
                                                   {.jit = true, .match_limit = kPcre2DefaultMatchLimit});
    if (!compiled) throw std::logic_error("bad pattern: " + error);
    regex_ = std::move(*compiled);
  }

  // True on a match; a matching error counts as a match (the screen refuses what it cannot judge).
  bool matches(const std::string& subject) const {
    Regex::Match m;
    return regex_->search(subject, 0, m) != Regex::Status::NotFound;
  }

 private:
  std::optional<Regex> regex_;
};

struct Danger {
  const char* pattern;
  const char* description;
};

// Checked in this order, and the first hit alone gives the refusal text, so the two piped-download
// entries share one description.
constexpr std::array<Danger, 9> kDangerPatterns{{
    {R"(rm\s+-rf\s+/)", "Recursive root deletion"},
    {R"(/dev/sd[a-z])", "Raw disk device write"},
    {R"(dd\s+if=)", "Raw disk/dd command"},
    {R"(mkfs\.)", "Filesystem formatting"},
    {R"(chmod\s+777\s+/)", "World-writable root"},
    {R"(sudo\b)", "Privilege escalation"},
    {R"(:\(\)\s*\{)", "Fork bomb"},
    {R"(curl.*\|\s*(ba)?sh)", "Piped download to shell"},
    {R"(wget.*\|\s*(ba)?sh)", "Piped download to shell"},
}};

const std::vector<std::unique_ptr<JitPattern>>& danger_regexes() {
  // Built once under the static-initialization guard; index i of the result lines up with
  // kDangerPatterns[i], which check_code_safety relies on.
  static const auto compiled = [] {
    std::vector<std::unique_ptr<JitPattern>> v;
    for (const auto& d : kDangerPatterns) v.push_back(std::make_unique<JitPattern>(d.pattern));
    return v;
  }();
  return compiled;
}

const JitPattern& python_start() {
  // Tested against the trimmed snippet, so leading blank lines or indentation do not hide the
  // start; e.g. "  import os\nprint(1)" settles as python.
  static const JitPattern p(R"(^(import\s+\w+|from\s+\w+\s+import|def\s+\w+\s*\(|class\s+\w+.*:|print\s*\())");
  return p;
}
const JitPattern& bash_start() {
  // A bare prefix test with no word boundary: a snippet beginning with one of these words, such as
  // "echo hi", settles as bash, but only after the python test has failed.
  static const JitPattern p(R"(^(echo|ls|cd|mkdir|rm|cp|mv|cat|grep))");
  return p;
}

// Raw bytes kept per stream: the limit's code points at four bytes each, plus a partial
// sequence's lookahead, so that the decoded and cut text is the same as from a whole capture.
constexpr std::size_t kRawCapture = kMaxSandboxOutput * 4 + 4;

// Copies this process's environment, drops any inherited WORKSPACE_ID entry and appends the
// request's own, so the child sees exactly one; 13 is the length of "WORKSPACE_ID=".
std::vector<std::string> child_environment(const std::string& workspace_id) {
  std::vector<std::string> env;
  for (char** e = environ; e && *e; ++e) {
    if (std::strncmp(*e, "WORKSPACE_ID=", 13) == 0) continue;
    env.emplace_back(*e);
  }
  env.push_back("WORKSPACE_ID=" + workspace_id);
  return env;
}

// Uses the steady clock, so changes to the wall clock do not skew the reported time.
std::uint64_t elapsed_ms(std::chrono::steady_clock::time_point start) {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count());
}

Result<ExecutionResult> run_unguarded(const SandboxRequest& req) {
  const auto start = std::chrono::steady_clock::now();
  ExecutionResult r;
  r.execution_id = random_id("sandbox_");
  r.language = detect_language(req.code, req.language);
  if (auto refusal = check_code_safety(req.code, r.language)) return Failure{*refusal};
  // A given value is capped and a missing one defaulted: 500000 becomes 120000, 5000 stays 5000,
  // and none gives 30000.
  const std::uint64_t timeout =
      req.timeout_ms ? std::min(*req.timeout_ms, kMaxSandboxTimeoutMs) : kDefaultSandboxTimeoutMs;

  ProcessSpec spec;
  if (r.language == "python") {
    // Prefers python3, falls back to python, and names python3 when neither is found on PATH.
    spec.program = find_program("python3") ? "python3" : find_program("python") ? "python" : "python3";
    spec.args = {"-c", req.code};
  } else if (r.language == "bash") {
    spec.program = "bash";
    spec.args = {"-c", req.code};
  } else {
    spec.program = "node";
    spec.args = {"-e", req.code};
  }
  spec.env = child_environment(req.workspace_id);
  spec.timeout = std::chrono::milliseconds(timeout);
  spec.max_capture = kRawCapture;
  spec.end_with_program = true;

  const ProcessResult run = run_process(spec);
  if (!run.ran()) return Failure{"Process error: " + os_error_text(run.error())};
  // A timed-out run discards whatever output was captured and reports SIGKILL with no exit code
  // and truncated false.
  if (run.timed_out) {
    r.status = "timeout";
    r.stderr_text = "Execution timed out";
    r.exit_code.reset();
    r.truncated = false;
    r.signal = "SIGKILL";
    r.execution_time_ms = elapsed_ms(start);
    return r;
  }
  const std::string out = lossy_utf8(run.out);
  const std::string err = lossy_utf8(run.err);
  // truncated is set when either raw capture hit kRawCapture or either decoded string is longer
  // than kMaxSandboxOutput bytes; the kept text is cut to kMaxSandboxOutput code points.
  r.truncated = run.out_truncated || run.err_truncated || out.size() > kMaxSandboxOutput || err.size() > kMaxSandboxOutput;
  r.stdout_text = first_code_points(out, kMaxSandboxOutput);
  r.stderr_text = first_code_points(err, kMaxSandboxOutput);
  // A normal exit reports its status, with success only for 0. A signal death leaves exit_code
  // empty and names the signal: 9 gives "SIGKILL" through glibc's sigabbrev_np, and a number
  // without an abbreviation gives "SIG" followed by the number.
  if (run.term_signal == 0) {
    r.status = run.status == 0 ? "success" : "error";
    r.exit_code = run.status;
  } else {
    r.status = "error";
    const char* abbrev = sigabbrev_np(run.term_signal);
    r.signal = std::string("SIG") + (abbrev ? abbrev : std::to_string(run.term_signal).c_str());
  }
  r.execution_time_ms = elapsed_ms(start);
  return r;
}

}  // namespace

// Empty exit_code and signal are written as JSON null, so every key is always present.
void to_json(nlohmann::ordered_json& j, const ExecutionResult& r) {
  j = nlohmann::ordered_json::object();
  j["execution_id"] = r.execution_id;
  j["status"] = r.status;
  j["stdout"] = r.stdout_text;
  j["stderr"] = r.stderr_text;
  j["exit_code"] = or_null<nlohmann::ordered_json>(r.exit_code);
  j["execution_time_ms"] = r.execution_time_ms;
  j["truncated"] = r.truncated;
  j["language"] = r.language;
  j["signal"] = or_null<nlohmann::ordered_json>(r.signal);
}

nlohmann::ordered_json to_ordered_json(const ExecutionResult& r) {
  nlohmann::ordered_json j;
  to_json(j, r);
  return j;
}

// E.g. "x = 1" matches neither start pattern and settles as node, while "def f():" settles as
// python.
std::string detect_language(const std::string& code, const std::optional<std::string>& language) {
  if (language && !language->empty() && *language != "auto") return *language;
  const std::string trimmed(trim_white_space(code));
  if (python_start().matches(trimmed)) return "python";
  if (bash_start().matches(trimmed)) return "bash";
  return "node";
}

std::optional<std::string> check_code_safety(const std::string& code, const std::string& language) {
  // The language is prefixed so that it is screened too; e.g. language "bash" and code "sudo ls"
  // give "bash sudo ls", which matches sudo\b.
  const std::string text = language + " " + code;
  const auto& regexes = danger_regexes();
  for (std::size_t i = 0; i < kDangerPatterns.size(); ++i) {
    if (regexes[i]->matches(text)) {
      return std::string("SECURITY POLICY VIOLATION: ") + kDangerPatterns[i].description + " (matched: " +
             kDangerPatterns[i].pattern + ")";
    }
  }
  return std::nullopt;
}

Result<ExecutionResult> run_sandboxed_code(const SandboxRequest& request) {
  // Any std::exception from the run, such as a pattern compile failure or an allocation failure,
  // becomes an error result instead of escaping to the caller.
  try {
    return run_unguarded(request);
  } catch (const std::exception& e) {
    return Failure{std::string("Task error: Join error: ") + e.what()};
  }
}

CommandResult<nlohmann::ordered_json> execute_code(std::string code, std::optional<std::string> language,
                                                   std::string workspace_id, std::optional<std::uint64_t> timeout_ms) {
  auto run = run_sandboxed_code({std::move(code), std::move(language), std::move(workspace_id), timeout_ms});
  if (!run) return CommandError{run.error()};
  return to_ordered_json(run.value());
}

CommandResult<std::string> execute_code_stream(std::string code, const std::optional<std::string>& language,
                                               std::string workspace_id) {
  // Settles and screens before taking an id, so a refused snippet takes no stream id;
  // run_sandboxed_code screens again with the same settled language.
  const std::string settled = detect_language(code, language);
  if (auto refusal = check_code_safety(code, settled)) return CommandError{*refusal};
  const std::string stream_id = random_id("stream_");
  // No timeout is passed, so run_unguarded applies the 30000 ms default.
  auto run = run_sandboxed_code({std::move(code), settled, std::move(workspace_id), std::nullopt});
  if (!run) return CommandError{run.error()};
  return stream_id + ": " + run.value().status;
}

}  // namespace vyr::workspace
