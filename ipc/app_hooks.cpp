/*
 * Binds the emitter and restarter hooks to AppHandle, and each lambda checks for a null handle
 * before calling through.
 */
#include "ipc/app_hooks.h"

#include "ipc/app_handle.h"

namespace vyr {

EventEmitter shell_event_emitter() {
  return [](const std::shared_ptr<AppHandle>& app, std::string_view name, const nlohmann::ordered_json& payload) {
    return app && app->emit(name, payload);
  };
}

Restarter shell_restarter() {
  return [](const std::shared_ptr<AppHandle>& app) {
    if (app) app->restart();
  };
}

}  // namespace vyr
