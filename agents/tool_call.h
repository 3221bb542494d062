// Finding the one tool call in a model's reply: a line that holds a JSON object naming a tool.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace vyr {

// One tool call as the model wrote it.
struct ToolCall {
  std::string tool;       // exactly as written: not trimmed, case kept
  nlohmann::json params;  // always an object; {} when the model gave none, an empty one or no object
};

// The first line of reply (split at LF; a CR before the LF belongs to the break) that, with Unicode
// white space trimmed from both ends, starts with "{", ends with "}", parses strictly as one JSON
// object with at least one member (nesting deeper than 128 levels counts as no JSON) and has a
// string member `tool`. Later lines are not read. None when no line qualifies: a call spread over
// several lines or written inside other text is not found. Pure; any thread.
std::optional<ToolCall> find_tool_call(std::string_view reply);

}  // namespace vyr
