// The goal loop's tool executor: one tool call from a model's reply carried out and turned into one
// text for the model to read.
#pragma once

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace vyr {

struct AppState;
class CommandRegistry;

// Runs the tool `name` (matched exactly against the fifteen tool names) with params (an object;
// a parameter of the wrong JSON type counts as absent) and answers its text. Every failure is a text
// beginning "ERROR: " ("ERROR: Unknown tool: {name}" for any other name, "done" included); nothing
// is thrown, and the text is always valid UTF-8. The Oracle and browser tools run the bodies that
// `registry` holds for the rows oracle_query, browser_navigate and browser_screenshot, on this
// thread; a row without a body answers "ERROR: Command {row} not found". The database tool always
// asks for a read-only run.
//
// Blocks for as long as the tool runs. Takes the locks of state one at a time (workspace for the file
// tools, sessions for the terminal tools; the connector bodies take their own), never two at once:
// the caller must hold none. The registry must be sealed and outlive the call. Any worker may call it.
std::string run_agent_tool(const std::string& name, const nlohmann::json& params, AppState& state,
                           const CommandRegistry& registry);

// Texts as a list: ["a", "b\""], each debug-quoted with the Unicode rule (debug_quote_unicode);
// "[]" when empty. Pure.
std::string list_form(const std::vector<std::string>& texts);

}  // namespace vyr
