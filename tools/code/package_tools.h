// Package tools: npm and pip installs behind a block list, the npm listing of the current folder and
// the presence of both managers. The children run directly (no shell) in this process's current
// folder; nothing is locked or kept. `env` is the children's environment and the PATH searched
// (none: this process's own).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "ipc/command_result.h"
#include "platform/path_lookup.h"
#include "platform/process.h"

namespace vyr::code {

struct PackageInstallResult {
  bool success = false;
  std::string manager;
  std::vector<std::string> packages;
  std::string stdout_text;
  std::string stderr_text;
  std::uint64_t execution_time_ms = 0;
};

struct ManagerStatus {
  std::string name;
  bool available = false;
  std::optional<std::string> version;
};

extern const std::vector<std::string> kNpmBlockedModules;  // child_process, worker_threads, vm, cluster
extern const std::vector<std::string> kPipBlockedModules;  // subprocess32, pexpect, fabric

// The packages whose base name (the text before the first "@", fully lower-cased) is not in
// blocked, in their order, duplicates kept, each unchanged.
std::vector<std::string> filter_blocked_packages(const std::vector<std::string>& packages,
                                                 const std::vector<std::string>& blocked);

// Filters by the manager's block list, refuses a kept name that is empty or begins with "-", then
// runs `npm install --no-audit --no-fund -- PKGS` or `pip3|pip install --quiet -- PKGS` and waits.
// A finished child gives a result whatever its exit code; the errors are "All requested packages
// are blocked for safety", "Invalid package name: '{}'", "Unknown package manager: {m}" and
// "{m} failed: {e}". workspace_id is accepted and not used.
CommandResult<PackageInstallResult> install_packages(const std::string& manager, const std::vector<std::string>& packages,
                                                     const std::optional<std::string>& workspace_id,
                                                     const Environment& env = std::nullopt);

// "name@version" for each dependency of `npm ls --depth=0 --json` in key order ("@unknown" without a
// version text); [] for output that is not such a listing. "pip list not yet implemented",
// "Unknown manager: {m}", or the bare start failure text.
CommandResult<std::vector<std::string>> list_installed_packages(const std::string& manager, const Environment& env = std::nullopt);

// [npm, pip]: each found on PATH or not, and the trimmed output of its --version run (pip3 for pip),
// null when it is not found or cannot run. Never fails.
std::vector<ManagerStatus> check_package_managers(const Environment& env = std::nullopt);

// The JSON forms, keys in declaration order.
void to_json(nlohmann::ordered_json& j, const PackageInstallResult& v);
void to_json(nlohmann::ordered_json& j, const ManagerStatus& v);

}  // namespace vyr::code
