// The answer record of the browser commands.
#pragma once

#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace vyr {

// Fields in declaration order, their order in the JSON form; an absent text is written as null.
struct BrowserResult {
  bool success = false;
  std::optional<std::string> title;
  std::optional<std::string> url;
  std::optional<std::string> body_preview;
  std::optional<std::string> screenshot_base64;  // base64 text of a PNG image
  std::optional<std::string> error;

  bool operator==(const BrowserResult&) const = default;
};

// The JSON form, found by nlohmann through argument-dependent lookup: ordered_json j = result;
void to_json(nlohmann::ordered_json& j, const BrowserResult& result);

}  // namespace vyr
