// What the AI brain's tests share: a desktop state with the six AI commands behind a real
// dispatcher, its events recorded (tests/support/recording_hooks.h). Providers and configurations
// come from tests/support/ai_config_fixture.h; the process environment has no proxies.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "ai_brain/ai_brain_commands.h"
#include "app/app_state.h"
#include "tests/support/ai_config_fixture.h"
#include "tests/support/no_proxy.h"
#include "tests/support/recording_hooks.h"
#include "tests/support/test_desktop.h"

namespace vyr::test {

// A state holding `config` and a dispatcher with the AI commands.
struct Desktop {
  explicit Desktop(AiBrainConfig config = {})
      : app(make_app_state("/nonexistent/workspaces", AppConfig{}, std::move(config)),
            [this](CommandRegistry& registry) { register_ai_brain_commands(registry, events.emitter()); }, 16) {}
  Answer call(std::string_view name, nlohmann::json payload = nlohmann::json::object()) {
    return app.call(name, std::move(payload));
  }
  AiBrainConfig memory() { return app.started.state.ai_config->with([](const AiBrainConfig& c) { return c; }); }

  RecordingEmitter events;  // outlives the commands' tasks
  TestDesktop app;
};

}  // namespace vyr::test
