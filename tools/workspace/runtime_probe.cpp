/*
 * Reports which interpreters the sandbox can use on this machine. probe_runtimes looks each
 * program up on PATH and, when it is found, runs it with --version as a bounded, group-killed
 * child. check_runtimes and runtime_info shape that one list into two JSON answers. The first
 * carries every RuntimeStatus field in declaration order; the second carries only availability,
 * language and version, under fixed arch and platform values.
 */
#include "tools/workspace/runtime_probe.h"

#include <chrono>

#include "base/json_write.h"
#include "base/text.h"
#include "base/unicode.h"
#include "platform/path_lookup.h"
#include "platform/process.h"
#include "tools/workspace/tool_text.h"

namespace vyr::workspace {
namespace {

// One probe entry: the language name that is reported, and the program that is looked up and run,
// so "python" probes python3 only.
struct Probe {
  const char* language;
  const char* program;
};
constexpr Probe kProbes[] = {{"node", "node"}, {"python", "python3"}, {"bash", "bash"}};
constexpr std::chrono::seconds kVersionTimeout{10};

}  // namespace

void to_json(nlohmann::ordered_json& j, const RuntimeStatus& r) {
  j = nlohmann::ordered_json::object();
  j["language"] = r.language;
  j["available"] = r.available;
  j["version"] = or_null<nlohmann::ordered_json>(r.version);
  j["path"] = or_null<nlohmann::ordered_json>(r.path);
}

std::vector<RuntimeStatus> probe_runtimes() {
  std::vector<RuntimeStatus> list;
  for (const auto& p : kProbes) {
    RuntimeStatus s;
    s.language = p.language;
    // The path comes from a second lookup at the bottom of the loop, so a version run that fails
    // or times out still leaves available and path set, with version empty.
    s.available = find_program(p.program).has_value();
    if (s.available) {
      ProcessSpec spec;
      spec.program = p.program;
      spec.args = {"--version"};
      spec.timeout = kVersionTimeout;
      // The version output is capped at 1 MiB (1 << 20 bytes), far above what a --version line
      // needs.
      spec.max_capture = 1u << 20;
      spec.end_with_program = true;
      const ProcessResult run = run_process(spec);
      if (run.ran() && !run.timed_out) s.version = std::string(trim_white_space(lossy_utf8(run.out)));
    }
    if (const auto found = find_program(p.program)) s.path = lossy_utf8(*found);
    list.push_back(std::move(s));
  }
  return list;
}

nlohmann::ordered_json check_runtimes() {
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (const auto& r : probe_runtimes()) list.push_back(r);
  return list;
}

nlohmann::json runtime_info() {
  nlohmann::json runtimes = nlohmann::json::array();
  for (const auto& s : probe_runtimes()) {
    nlohmann::json r;
    r["available"] = s.available;
    r["language"] = s.language;
    r["version"] = or_null(s.version);
    runtimes.push_back(std::move(r));
  }
  nlohmann::json info;
  info["arch"] = "x86_64";
  info["platform"] = "linux";
  info["runtimes"] = std::move(runtimes);
  return info;
}

}  // namespace vyr::workspace
