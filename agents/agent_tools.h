// The goal loop's tool executor: one tool call from a model's reply carried out and turned into one
// text for the model to read, with whether the tool worked.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "connectors/browser/browser_session.h"
#include "connectors/oracle/query_runner.h"

namespace vyr {

struct AppState;

// How the executor starts the Oracle sidecar and the browser bridge: the options the desktop
// registered the Oracle and browser commands with, so that the goal loop reaches the same programs.
struct AgentConnectors {
  OracleLaunch oracle;
  BrowserOptions browser;
};

// One tool call's outcome: the text the model reads, and whether the tool did what was asked.
struct AgentToolResult {
  std::string text;
  bool success = false;
};

// The failure "ERROR: {text}". Pure.
inline AgentToolResult tool_error(std::string text) { return {"ERROR: " + std::move(text), false}; }

// Runs the tool `name` (matched exactly against the fifteen tool names) with params (an object;
// a parameter of the wrong JSON type counts as absent, but for write_file's `content`, which must be
// text or null) and answers its text and success. Every error text begins "ERROR: " ("ERROR: Unknown
// tool: {name}" for any other name, "done" included) and is a failure; so are code that did not end
// with status 0 (its "Status: ..." text), "Directory not found: {directory}", and a Docker run whose
// result says it failed (its JSON text). Nothing is thrown, and the text is always valid UTF-8.
// The Oracle tool calls run_oracle_query with connectors.oracle, always asking for a read-only run;
// the browser tools call navigate_page and capture_page on state's bridge with connectors.browser.
//
// Blocks for as long as the tool runs. Takes the locks of state one at a time (workspace for the file
// tools, sessions for the terminal tools, the browser slot inside the page operations), never two
// at once: the caller must hold none. Any worker may call it.
AgentToolResult run_agent_tool(const std::string& name, const nlohmann::json& params, AppState& state,
                               const AgentConnectors& connectors);

// Texts as a list: ["a", "b\""], each debug-quoted with the Unicode rule (debug_quote_unicode);
// "[]" when empty. Pure.
std::string list_form(const std::vector<std::string>& texts);

}  // namespace vyr
