/*
 * Runs one goal as a loop of chat turns with the active AI provider. The conversation starts with
 * the tool prompt and the goal. Each reply is scanned for a JSON tool call, the tool is run, and
 * its output is added as a user message. The loop ends on a done call, a provider error, or the
 * iteration limit. Only tool calls and the final done become steps, so a reply without a call uses
 * up an iteration but adds no step.
 */
#include "agents/goal_loop.h"

#include <algorithm>
#include <chrono>
#include <utility>
#include <vector>

#include "agents/agent_tools.h"
#include "agents/tool_call.h"
#include "ai_brain/active_provider.h"
#include "ai_brain/chat_router.h"
#include "app/app_state.h"
#include "base/app_error.h"
#include "base/json_read.h"
#include "base/log.h"
#include "base/unicode.h"

namespace vyr {

// This is the system message. The tools it lists are the ones run_agent_tool dispatches, except
// done, which the loop itself handles.
const std::string_view kAgentToolsPrompt = R"(
You have access to these tools. To use a tool, respond with EXACTLY this JSON format on its own line:
{"tool": "tool_name", "params": {"param1": "value1", ...}}

Available tools:
- execute_code: Execute code in sandbox. Params: {code, language ("node"|"python"|"bash"|"auto"), workspaceId?}
- read_file: Read file contents from workspace. Params: {workspaceId?, filePath}
- write_file: Write file contents to workspace. Params: {workspaceId?, filePath, content}
- list_files: List workspace files. Params: {workspaceId?, directory?}
- delete_file: Delete a file from workspace. Params: {workspaceId?, filePath}
- git_status: Get git repository status. Params: {repoPath?}
- git_diff: Get git diff. Params: {repoPath?, staged?, filePath?}
- git_commit: Commit staged changes. Params: {repoPath?, message}
- terminal_start: Start a terminal session. Params: {sessionType, command?}
- terminal_send: Send input to a terminal session. Params: {sessionId, input}
- browser_navigate: Navigate to a URL and extract content. Params: {url}
- browser_screenshot: Take a screenshot of a URL. Params: {url, fullPage?}
- oracle_query: Execute a read-only Oracle SQL query. Params: {sql, connection?}
- docker_execute: Run a command inside a Docker container. Params: {image, command: [string], memoryLimit?, cpuLimit?, timeoutSecs?}
- install_package: Install an npm/pip package. Params: {manager, packages: [string], workspaceId?}
- done: Signal that the goal is complete. Params: {summary}

When you are done with the task, call:
{"tool": "done", "params": {"summary": "Describe what was accomplished"}}
)";

// Sent as a user message after a reply that has no tool call, before the next turn.
const std::string_view kToolCallReprompt =
    R"(I did not detect a tool call in your response. Please respond with a JSON tool call (e.g., {"tool": "git_status", "params": {}}) or call {"tool": "done", "params": {"summary": "..."}} to finish.)";

std::string goal_message(std::string_view goal) {
  return "GOAL: " + std::string(goal) +
         "\n\nPlan the steps and execute them one at a time. After each step, report what tool you used and the "
         "result. When the goal is complete, call the 'done' tool with a summary.";
}

namespace {

// Uses the steady clock, so changes to the wall clock do not skew the measured time.
std::uint64_t elapsed_ms(std::chrono::steady_clock::time_point start) {
  const auto elapsed = std::chrono::steady_clock::now() - start;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count());
}

// The summary of a `done` call: its string `summary` ("" included), else "Goal completed".
std::string done_summary(const nlohmann::json& params) {
  // A missing or non-string summary gives the default text.
  return json_read::lenient_member<std::string>(params, "summary").value_or("Goal completed");
}

}  // namespace

CommandResult<GoalResult> execute_goal(AppState& state, const AgentConnectors& connectors, const std::string& goal,
                                       std::optional<std::uint64_t> max_iterations) {
  // A goal made only of white space is refused before any provider is looked up.
  if (trim_white_space(goal).empty()) return CommandError{"Goal cannot be empty"};
  // An explicit limit is capped at kMaxGoalIterations, and an absent one uses
  // kDefaultGoalIterations. With an explicit 0 the loop body never runs, and the answer is
  // "Reached maximum iterations (0)" at once.
  const std::uint64_t limit =
      max_iterations ? std::min(*max_iterations, kMaxGoalIterations) : kDefaultGoalIterations;
  const auto start = std::chrono::steady_clock::now();
  ActiveProvider active = find_active_provider(state);
  if (!active.target) {
    return CommandError{AppError::config("Active provider '" + active.active +
                                         "' not found in AI config. Configure an AI provider first.")
                            .text()};
  }
  const ChatTarget& target = *active.target;
  const std::string limit_text = std::to_string(limit);
  log::info(kAgenticTarget, "execute_goal: '" + goal + "' (max_iterations: " + limit_text +
                                ", provider: " + target.provider.name + ")");

  std::vector<ChatMessage> conversation{{"system", std::string(kAgentToolsPrompt)}, {"user", goal_message(goal)}};
  GoalResult result{.goal = goal};
  // finish moves result out, and it is called exactly once, on each of the three return paths.
  const auto finish = [&](std::string_view status, std::string final_answer) {
    result.status = status;
    result.final_answer = std::move(final_answer);
    result.execution_time_ms = elapsed_ms(start);
    return std::move(result);
  };

  // n counts chat turns, starting from 1, whether or not a turn yields a step.
  for (std::uint64_t n = 1; n <= limit; ++n) {
    const std::string n_text = std::to_string(n);
    log::debug(kAgenticTarget, "execute_goal: iteration " + n_text + "/" + limit_text);
    // A provider failure ends the run at once with the error status, keeping the steps recorded so
    // far.
    AppResult<std::string> reply = chat_with_provider(target.provider, target.config, conversation);
    if (!reply) {
      const std::string e = reply.error().text();
      log::error(kAgenticTarget, "AI call failed at iteration " + n_text + ": " + e);
      return finish(kGoalError, "AI brain error at iteration " + n_text + ": " + e);
    }
    // The reply goes into the conversation before parsing, so the next turn sees it even when it
    // held no tool call.
    conversation.push_back({"assistant", std::move(reply).value()});
    std::optional<ToolCall> call = find_tool_call(conversation.back().content);
    if (!call) {
      log::debug(kAgenticTarget, "execute_goal: no tool call in AI response, prompting");
      conversation.push_back({"user", std::string(kToolCallReprompt)});
      continue;
    }
    // Step numbers follow the count of steps, not n. For example, if turn 1 has no call and turn 2
    // calls git_status, that step is 1 while n is 2.
    const std::uint64_t step = result.steps.size() + 1;
    // done is handled here and never reaches run_agent_tool, which would answer it as an unknown
    // tool.
    if (call->tool == "done") {
      std::string summary = done_summary(call->params);
      result.steps.push_back({step, "Goal complete", "done", summary, true});
      log::info(kAgenticTarget, "execute_goal: completed after " + std::to_string(result.steps.size()) + " steps, " +
                                    std::to_string(elapsed_ms(start)) + "ms");
      return finish(kGoalCompleted, std::move(summary));
    }
    const std::string step_text = std::to_string(step);
    log::info(kAgenticTarget, "execute_goal: step " + step_text + " \u2014 tool: " + call->tool);
    // run_agent_tool does not throw. A failed tool is recorded with success false, and its text
    // still goes back to the model.
    AgentToolResult ran = run_agent_tool(call->tool, call->params, state, connectors);
    // The output is sent as a user message tagged with the step number, so the model can match it
    // to its call.
    conversation.push_back(
        {"user", "Tool result (step " + step_text + "):\nTool: " + call->tool + "\nOutput:\n" + ran.text});
    // ran.text is moved only after the conversation message has copied it.
    result.steps.push_back({step, "Executed tool: " + call->tool, call->tool, std::move(ran.text), ran.success});
  }
  // Reached only when every turn was used without a done call.
  log::warn(kAgenticTarget, "execute_goal: max iterations (" + limit_text + ") reached for goal '" + goal + "'");
  return finish(kGoalMaxIterationsReached,
                "Reached maximum iterations (" + limit_text + ") without completing the goal.");
}

}  // namespace vyr
