// The updater: the update check (check_for_updates and the start-up task) and the install of a
// signed update (install_update), then a restart. Log target vyr_desktop::updater. The running
// version is always "3.0.0"; versions below it are never offered.
//
// On Linux the updater is ours: the manifest comes from the settings' endpoint (204: no update;
// 200: {"version","notes","url","signature"}), the package is a gzip tar archive whose minisign
// signature (the settings' key, prehashed only) is checked before anything is extracted, and the
// install swaps the program's own folder for the package's tree. Only https is spoken, for the
// manifest, the package and every redirect.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "base/app_error.h"
#include "ipc/app_hooks.h"
#include "ipc/command_result.h"
#include "services/updater/updater_settings.h"

namespace vyr {

class AppHandle;

// The result of one check. Fields in declaration order, their order in the JSON form; every
// absent value is written null.
struct UpdateInfo {
  bool available = false;  // an update was announced and its version text differs from "3.0.0"
  std::string current_version;
  std::optional<std::string> latest_version;
  std::optional<std::string> release_notes;
  std::optional<std::string> download_url;  // always null

  bool operator==(const UpdateInfo&) const = default;
};

// The answer of install_update. Fields in declaration order, their order in the JSON form.
struct UpdateInstallResult {
  bool success = false;
  std::string message;
  bool restarted = false;
  std::optional<std::string> installed_version;
};

void to_json(nlohmann::ordered_json& j, const UpdateInfo& info);
void to_json(nlohmann::ordered_json& j, const UpdateInstallResult& result);

// The application context's updater settings, known only once the context is built, which
// start-up does after the commands are registered. Set once, before the shell runs; read by every
// check. Any thread.
class UpdaterSettingsSlot {
 public:
  void set(const UpdaterSettings* settings) { settings_.store(settings); }
  const UpdaterSettings* get() const { return settings_.load(); }

 private:
  std::atomic<const UpdaterSettings*> settings_{nullptr};
};

// What the updater works from.
struct UpdaterConfig {
  std::shared_ptr<const UpdaterSettingsSlot> settings;  // never empty; its settings must outlive every call
  std::string program_path;  // the running program's file, read at start-up; its folder is replaced
  // For tests: also accept http://127.0.0.1 for the endpoint, the package and redirects.
  bool allow_loopback_http = false;
  std::uint32_t connect_timeout_secs = 10;
  // A request that moves fewer than low_speed_bytes per second for low_speed_secs is abandoned.
  std::uint32_t low_speed_bytes = 64;
  std::uint32_t low_speed_secs = 30;
};

// Builds the updater from the settings (endpoint and key parsed), then asks the endpoint once.
// Fails with AppError::update("Failed to initialize updater: …") or ("Update check failed: …").
// Logs nothing. Any thread.
AppResult<UpdateInfo> check_for_update(const UpdaterConfig& config);

// Checks afresh; no update: the no-update record, no log line. Otherwise logs INFO "Downloading
// and installing update {v}", downloads (DEBUG progress lines, INFO "Update download completed"),
// verifies, installs, logs INFO "Update installed successfully. Version: {v}", asks restart, and
// answers nothing. Fails with "Failed to initialize updater: …", "Update check failed: …" or
// "Download and install failed: …". One install runs at a time. Any thread.
CommandResult<MaybeAnswer<UpdateInstallResult>> install_update(const UpdaterConfig& config,
                                                                const std::shared_ptr<AppHandle>& app,
                                                                const Restarter& restart);

// The start-up task: one check, at once. When an update is available, emits "update-available"
// with the UpdateInfo, keys in their declared order as check_for_updates answers it (a failed emit
// ignored), then logs INFO "Update available: 3.0.0 -> {latest}".
// Otherwise, or on any failure, does nothing at all. Never throws. Any thread.
void check_updates_on_start(const UpdaterConfig& config, const EventEmitter& emit,
                            const std::shared_ptr<AppHandle>& app);

}  // namespace vyr
