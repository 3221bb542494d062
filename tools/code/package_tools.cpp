/*
 * Runs npm and pip as child processes to install a filtered package list, to list npm's top-level
 * dependencies and to probe whether each manager is present. An install first passes every name
 * through filter_blocked_packages with the manager's block list, then places the kept names after
 * "--". Each child runs through run_process with the caller's environment and end_with_program
 * set. A child that started always gives a result whatever its exit status; only refused input or
 * a start failure becomes a CommandError. The to_json overloads write each result type with a
 * fixed key order.
 */
#include "tools/code/package_tools.h"

#include <algorithm>
#include <chrono>

#include "base/json_read.h"
#include "base/json_write.h"
#include "base/text.h"
#include "tools/workspace/tool_text.h"
#include "base/unicode.h"

namespace vyr::code {

const std::vector<std::string> kNpmBlockedModules{"child_process", "worker_threads", "vm", "cluster"};
const std::vector<std::string> kPipBlockedModules{"subprocess32", "pexpect", "fabric"};

std::vector<std::string> filter_blocked_packages(const std::vector<std::string>& packages,
                                                 const std::vector<std::string>& blocked) {
  std::vector<std::string> kept;
  for (const std::string& p : packages) {
    // find gives npos when there is no "@", and substr(0, npos) keeps the whole name. A scoped
    // name such as "@types/node" has its "@" at index 0, so its base is empty and is never in a
    // list.
    const std::string base = lower_full(std::string_view(p).substr(0, p.find('@')));
    if (std::find(blocked.begin(), blocked.end(), base) == blocked.end()) kept.push_back(p);
  }
  return kept;
}

CommandResult<PackageInstallResult> install_packages(const std::string& manager, const std::vector<std::string>& packages,
                                                     const std::optional<std::string>&, const Environment& env) {
  const auto started = std::chrono::steady_clock::now();
  // Any manager other than "npm" is filtered with the pip list here; an unknown manager is refused
  // only after filtering.
  std::vector<std::string> kept = filter_blocked_packages(packages, manager == "npm" ? kNpmBlockedModules : kPipBlockedModules);
  // This check comes before the manager check, so an empty package list gives this error even for
  // an unknown manager.
  if (kept.empty()) return CommandError{"All requested packages are blocked for safety"};
  // An empty name, or one starting with "-", stops the whole call before any child starts; blocked
  // names were already dropped, so none of them is reported here.
  for (const std::string& p : kept)
    if (p.empty() || p.front() == '-') return CommandError{"Invalid package name: '" + p + "'"};
  std::string program;
  std::vector<std::string> args;
  if (manager == "npm") {
    program = "npm";
    args = {"install", "--no-audit", "--no-fund", "--"};
  } else if (manager == "pip") {
    // pip3 is used when env's PATH has it; otherwise "pip" is run, and a missing pip shows up as
    // the start failure below.
    program = find_program_in(env, "pip3") ? "pip3" : "pip";
    args = {"install", "--quiet", "--"};
  } else {
    return CommandError{"Unknown package manager: " + manager};
  }
  args.insert(args.end(), kept.begin(), kept.end());
  // The call waits for the child to end; started was taken before filtering, so the reported time
  // includes the checks as well as the run.
  const ProcessResult r =
      run_process({.program = program, .args = std::move(args), .env = env, .end_with_program = true});
  const auto ended = std::chrono::steady_clock::now();
  // A non-zero exit status still yields a result, with success false.
  if (!r.ran()) return CommandError{manager + " failed: " + workspace::os_error_text(r.error())};
  PackageInstallResult result;
  result.success = r.status == 0;
  result.manager = manager;
  result.packages = std::move(kept);
  result.stdout_text = lossy_utf8(r.out);
  result.stderr_text = lossy_utf8(r.err);
  result.execution_time_ms = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(ended - started).count());
  return result;
}

CommandResult<std::vector<std::string>> list_installed_packages(const std::string& manager, const Environment& env) {
  if (manager == "pip") return CommandError{"pip list not yet implemented"};
  if (manager != "npm") return CommandError{"Unknown manager: " + manager};
  // The exit status is not looked at: any output that parses as a listing is used.
  const ProcessResult r = run_process(
      {.program = "npm", .args = {"ls", "--depth=0", "--json"}, .env = env, .end_with_program = true});
  if (!r.ran()) return CommandError{workspace::os_error_text(r.error())};
  const Result<nlohmann::json> parsed = json_read::parse_json_text(r.out);
  std::vector<std::string> out;
  // Output that does not parse, or is not an object, gives an empty list rather than an error.
  if (!parsed || !parsed.value().is_object()) return out;
  const nlohmann::json& listing = parsed.value();
  const auto deps = listing.find("dependencies");
  if (deps == listing.end() || !deps->is_object()) return out;
  for (const auto& [name, entry] : deps->items()) {  // a json object iterates its keys byte-sorted
    out.push_back(name + "@" + json_read::lenient_member<std::string>(entry, "version").value_or("unknown"));
  }
  return out;
}

std::vector<ManagerStatus> check_package_managers(const Environment& env) {
  // The version run starts only when the program is found on env's PATH; a run that fails to start
  // leaves version null while available stays true.
  const auto probe = [&](const char* name, const char* program) {
    ManagerStatus status{name, false, std::nullopt};
    status.available = find_program_in(env, program).has_value();
    if (!status.available) return status;
    const ProcessResult r =
        run_process({.program = program, .args = {"--version"}, .env = env, .end_with_program = true});
    // The output is kept whatever exit status the --version run has.
    if (r.ran()) status.version = std::string(trim_white_space(lossy_utf8(r.out)));
    return status;
  };
  // The pip status comes from a lookup of pip3 alone.
  return {probe("npm", "npm"), probe("pip", "pip3")};
}

void to_json(nlohmann::ordered_json& j, const PackageInstallResult& v) {
  j = nlohmann::ordered_json::object();
  j["success"] = v.success;
  j["manager"] = v.manager;
  j["packages"] = v.packages;
  j["stdout"] = v.stdout_text;
  j["stderr"] = v.stderr_text;
  j["execution_time_ms"] = v.execution_time_ms;
}

void to_json(nlohmann::ordered_json& j, const ManagerStatus& v) {
  j = nlohmann::ordered_json::object();
  j["name"] = v.name;
  j["available"] = v.available;
  // A missing version becomes JSON null.
  j["version"] = or_null<nlohmann::ordered_json>(v.version);
}

}  // namespace vyr::code
