// The runtime probe: which of the code runner's interpreters this machine has, with their versions.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace vyr::workspace {

struct RuntimeStatus {
  std::string language;
  bool available = false;                // the program was found on PATH
  std::optional<std::string> version;    // trimmed stdout of `--version`; none when not found or not startable
  std::optional<std::string> path;       // the found path as lossy text
};

void to_json(nlohmann::ordered_json& j, const RuntimeStatus& r);

// node, python (python3 only) and bash, in that order. Each version run is bounded to 10 s (group
// kill); a killed run gives no version. Never fails.
std::vector<RuntimeStatus> probe_runtimes();

// `check_runtimes`: probe_runtimes() as a JSON array, in its order. Never fails.
nlohmann::ordered_json check_runtimes();

// get_runtime_info's answer: {"arch","platform","runtimes":[{"available","language","version"}]}.
nlohmann::json runtime_info();

}  // namespace vyr::workspace
