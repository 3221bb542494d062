// What the AI brain's tests share: a desktop state with the six AI commands behind a real
// dispatcher, a recording event emitter, a provider pointing at a local fake, and a process
// environment without proxies.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "ai_brain/ai_commands.h"
#include "app/app_state.h"
#include "ipc/command_registry.h"
#include "ipc/dispatcher.h"
#include "ipc/worker_pool.h"
#include "tests/support/app_data_fixture.h"

namespace vyr::test {

// Requests go straight to the loopback fakes: no proxy from the environment.
inline const bool kNoProxyEnvironment = [] {
  for (const char* name : {"http_proxy", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY", "HTTP_PROXY"}) {
    ::unsetenv(name);
  }
  ::setenv("NO_PROXY", "127.0.0.1,localhost", 1);
  return true;
}();

// The events ai_chat_stream sent, in order.
class RecordingEmitter {
 public:
  struct Event {
    std::string name;
    nlohmann::json payload;
  };
  EventEmitter emitter() {
    return [this](const std::shared_ptr<AppHandle>&, std::string_view name, const nlohmann::json& payload) {
      std::lock_guard lock(mutex_);
      events_.push_back({std::string(name), payload});
      return true;
    };
  }
  std::vector<Event> events() {
    std::lock_guard lock(mutex_);
    return events_;
  }

 private:
  std::mutex mutex_;
  std::vector<Event> events_;
};

// A provider with the wire test's settings: model "m", 256 tokens, temperature 0.5, key "K".
inline AiProviderConfig test_provider(std::string name, std::string provider, std::string api_base) {
  AiProviderConfig p;
  p.name = std::move(name);
  p.provider = std::move(provider);
  p.api_base = std::move(api_base);
  p.api_key = "K";
  p.model = "m";
  p.max_tokens = 256;
  p.temperature = 0.5;
  p.timeout_secs = 5;
  return p;
}

// A state holding `config` and a dispatcher with the AI commands.
struct Desktop {
  explicit Desktop(AiBrainConfig config = {})
      : started(make_app_state("/nonexistent/workspaces", AppConfig{}, std::move(config))) {
    register_ai_brain_commands(registry, events.emitter());
    registry.seal();
    dispatcher = std::make_unique<Dispatcher>(registry, started.state, pool);
  }
  Answer call(std::string_view name, nlohmann::json payload = nlohmann::json::object()) {
    return dispatch(*dispatcher, name, std::move(payload));
  }
  AiBrainConfig memory() { return started.state.ai_config->with([](const AiBrainConfig& c) { return c; }); }

  RecordingEmitter events;
  StartedState started;
  CommandRegistry registry;
  WorkerPool pool{16};
  std::unique_ptr<Dispatcher> dispatcher;
};

// A configuration whose only provider is active.
inline AiBrainConfig config_with(AiProviderConfig provider, std::string system_prompt = "S") {
  AiBrainConfig c;
  c.active = provider.name;
  c.providers.push_back(std::move(provider));
  c.system_prompt = std::move(system_prompt);
  return c;
}

}  // namespace vyr::test
