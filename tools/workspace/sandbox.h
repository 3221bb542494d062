// The sandboxed code runner: one snippet of Node, Python or Bash run as a child process under a
// pattern screen, a time-out and an output limit.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "base/result.h"
#include "ipc/command_result.h"

namespace vyr::workspace {

inline constexpr std::uint64_t kDefaultSandboxTimeoutMs = 30000;
inline constexpr std::uint64_t kMaxSandboxTimeoutMs = 120000;
inline constexpr std::size_t kMaxSandboxOutput = 500000;

struct SandboxRequest {
  std::string code;
  std::optional<std::string> language;  // none, "" or "auto": detected from the code
  std::string workspace_id;             // handed to the child as WORKSPACE_ID
  std::optional<std::uint64_t> timeout_ms;
};

struct ExecutionResult {
  std::string execution_id;
  std::string status;  // "success", "error" or "timeout"
  std::string stdout_text;
  std::string stderr_text;
  std::optional<std::int32_t> exit_code;
  std::uint64_t execution_time_ms = 0;
  bool truncated = false;
  std::string language;
  std::optional<std::string> signal;
};

// The record's JSON form, keys in declaration order.
nlohmann::ordered_json to_ordered_json(const ExecutionResult& r);
void to_json(nlohmann::ordered_json& j, const ExecutionResult& r);

// The settled language: a given language other than "" and "auto" as it stands; otherwise "python",
// "bash" or "node" from the start of the Unicode-trimmed code. Never fails.
std::string detect_language(const std::string& code, const std::optional<std::string>& language);

// None when "{language} {code}" matches no danger pattern, else
// "SECURITY POLICY VIOLATION: {description} (matched: {pattern})" for the first that matches.
std::optional<std::string> check_code_safety(const std::string& code, const std::string& language);

// The whole run, blocking the calling thread: the result of a finished or timed-out child, or the
// error text (the refusal, "Process error: …"). The time-out kills the child's whole process group.
// The child never outlives the program: it is killed when the calling thread ends (the program's
// end included), and kill_remaining_runs (platform/process.h) kills its group at an orderly exit.
// Each stream is captured up to 2,000,004 bytes, the rest read and dropped. Safe from any thread.
Result<ExecutionResult> run_sandboxed_code(const SandboxRequest& request);

// `execute_code`: the run of run_sandboxed_code, answered as its record's JSON form; its error text
// otherwise. Blocks; any thread.
CommandResult<nlohmann::ordered_json> execute_code(std::string code, std::optional<std::string> language,
                                                   std::string workspace_id, std::optional<std::uint64_t> timeout_ms);

// `execute_code_stream`: settles the language, refuses code that check_code_safety refuses (its
// text), takes a fresh "stream_" id, runs the code without a time-out of its own and answers
// "{stream id}: {status}"; a run's error text otherwise. Blocks; any thread.
CommandResult<std::string> execute_code_stream(std::string code, const std::optional<std::string>& language,
                                               std::string workspace_id);

}  // namespace vyr::workspace
