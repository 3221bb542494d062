// What a module asks of the application handle, as plain functions given at registration: sending
// an event to the page and restarting the program. The program binds them to AppHandle
// (shell_event_emitter, shell_restarter); tests record the calls instead.
#pragma once

#include <functional>
#include <memory>
#include <string_view>

#include <nlohmann/json.hpp>

namespace vyr {

class AppHandle;

// Sends one event to every window of the application, through the call's application handle
// (which may be null when a command is called without a shell); the payload's keys keep their
// order. Returns false when nothing was sent. Called from pool workers.
using EventEmitter = std::function<bool(const std::shared_ptr<AppHandle>& app, std::string_view name,
                                        const nlohmann::ordered_json& payload)>;

// Asks the program to restart (AppHandle::restart). Returns at once: the restart itself happens
// later on the main thread. Called from pool workers.
using Restarter = std::function<void(const std::shared_ptr<AppHandle>& app)>;

// AppHandle::emit on the given handle; false, sending nothing, when the handle is null.
EventEmitter shell_event_emitter();

// AppHandle::restart on the given handle; nothing when the handle is null.
Restarter shell_restarter();

}  // namespace vyr
