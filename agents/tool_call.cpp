#include "agents/tool_call.h"

#include "base/json_read.h"
#include "base/unicode.h"

namespace vyr {

std::optional<ToolCall> find_tool_call(std::string_view reply) {
  while (!reply.empty()) {
    const std::size_t end = reply.find('\n');
    const std::string_view raw = reply.substr(0, end);
    reply = end == std::string_view::npos ? std::string_view() : reply.substr(end + 1);
    // The trim removes a CR before the LF too: CR is white space.
    const std::string_view line = trim_white_space(raw);
    if (line.empty() || line.front() != '{' || line.back() != '}') continue;
    // The shared parse: strict, bounded in size and depth, so a deeply nested line is no call and
    // nothing later copies or writes a value too deep for the stack.
    Result<nlohmann::json> parsed = json_read::parse_json_text(line);
    if (!parsed.ok()) continue;
    nlohmann::json& value = parsed.value();
    if (!value.is_object() || value.empty()) continue;
    std::optional<std::string> tool = json_read::lenient_member<std::string>(value, "tool");
    if (!tool) continue;
    ToolCall call{std::move(*tool), nlohmann::json::object()};
    const auto params = value.find("params");
    if (params != value.end() && params->is_object() && !params->empty()) call.params = std::move(*params);
    return call;
  }
  return std::nullopt;
}

}  // namespace vyr
