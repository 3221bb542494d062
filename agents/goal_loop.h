// The goal loop: a goal handed to the active AI provider, one JSON tool call read from each reply,
// the tool run and its text fed back, until the model calls `done`, the router fails or the
// iteration limit is used up.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "agents/agent_tools.h"
#include "agents/goal_result.h"
#include "ipc/command_result.h"

namespace vyr {

struct AppState;

inline constexpr std::string_view kAgenticTarget = "vyr_desktop::agentic";
inline constexpr std::uint64_t kDefaultGoalIterations = 50;
inline constexpr std::uint64_t kMaxGoalIterations = 200;

// The system message: the tools the model may call and the one-line JSON form of a call.
extern const std::string_view kAgentToolsPrompt;
// The user message after a reply without a tool call.
extern const std::string_view kToolCallReprompt;

// The first user message: "GOAL: {goal}\n\nPlan the steps ...".
std::string goal_message(std::string_view goal);

// Runs one goal on the calling thread and answers the whole run. The limit is max_iterations cut to
// 200, or 50 when absent; 0 runs no iteration. Refuses "Goal cannot be empty" for a goal that is
// blank after Unicode trimming (nothing logged, nothing locked), and "CONFIG: Active provider '{active}'
// not found in AI config. Configure an AI provider first." when `active` names no provider (also at
// limit 0). Otherwise the goal is used untrimmed; the provider and the configuration are copied under
// the ai_config lock, which is released before the first model call. A router failure ends the run
// with status "error"; tool failures are steps. Tools run through run_agent_tool with connectors; a
// step's success is the tool's own. Blocks for the whole run; runs of several workers may go on at once.
CommandResult<GoalResult> execute_goal(AppState& state, const AgentConnectors& connectors, const std::string& goal,
                                       std::optional<std::uint64_t> max_iterations);

}  // namespace vyr
