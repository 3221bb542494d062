// What the agents' tests share: a desktop state over a fresh workspaces folder with the agents' and
// the AI brain's commands behind a real dispatcher, whose goal loop reaches the fake Oracle sidecar
// and the fake browser bridge; stub `docker` and `npm` programs; and the fake provider's chat replies.
#pragma once

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string_view>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "agents/agent_commands.h"
#include "agents/agent_tools.h"
#include "ai_brain/ai_brain_commands.h"
#include "app/app_state.h"
#include "base/regex.h"
#include "ipc/command_registry.h"
#include "tests/support/ai_config_fixture.h"
#include "tests/support/fake_bridge.h"
#include "tests/support/fake_oracle_sidecar.h"
#include "tests/support/http_server.h"
#include "tests/support/no_proxy.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_desktop.h"

namespace vyr::test {

// A desktop whose workspaces live in a fresh folder (or at `workspaces` when given), with the agents'
// commands and get_ai_config; its goal loop's connectors are the fakes below.
struct AgentsDesktop {
  explicit AgentsDesktop(AiBrainConfig config = {}, std::filesystem::path workspaces = {})
      : root(workspaces.empty() ? dir.path() / "workspaces" : std::move(workspaces)),
        app(make_app_state(root, AppConfig{}, std::move(config)),
            [&](CommandRegistry& registry) {
              register_agent_commands(registry, connectors());
              register_ai_brain_commands(registry, EventEmitter{});
            },
            16) {}
  // Drops the bridge record first, so that the fake sees the end of its input.
  ~AgentsDesktop() { app.started.state.browser->lock()->reset(); }

  // The options the goal loop was registered with.
  AgentConnectors connectors() const {
    return {.oracle = oracle.launch,
            .browser = BrowserOptions{.executable_dir = bridge.path(), .exchange_timeout = std::chrono::seconds(60)}};
  }
  Answer call(std::string_view name, nlohmann::json payload = nlohmann::json::object()) {
    return app.call(name, std::move(payload));
  }
  // The executor, as the goal loop calls it: the whole outcome, or only its text.
  AgentToolResult run(const std::string& name, const nlohmann::json& params = nlohmann::json::object()) {
    return run_agent_tool(name, params, app.started.state, connectors());
  }
  std::string tool(const std::string& name, const nlohmann::json& params = nlohmann::json::object()) {
    return run(name, params).text;
  }
  std::filesystem::path workspace(const std::string& id = "default") const { return root / id; }
  AppState& state() { return app.started.state; }

  TempDir dir;
  std::filesystem::path root;
  FakeSidecar oracle;
  FakeBridge bridge;  // waits for its bridges: outlives the desktop
  TestDesktop app;
};

// Stub `docker` and `npm` first on PATH while it lives: each appends its arguments as one line to
// calls(), prints one line and exits 0, or 1 when one of its arguments is "fail". Make it before the
// desktop, whose workers read PATH.
struct StubPrograms : TempDir {
  StubPrograms() : saved_path(std::getenv("PATH")) {
    const std::filesystem::path bin = path() / "bin";
    const std::string log = (path() / "calls.log").string();
    const std::string fail = "for a in \"$@\"; do [ \"$a\" = fail ] && exit 1; done\nexit 0\n";
    write_file(bin / "docker", "#!/bin/sh\necho \"$@\" >> '" + log + "'\necho container-out\n" + fail, true);
    write_file(bin / "npm", "#!/bin/sh\necho \"$@\" >> '" + log + "'\necho added 1 package\n" + fail, true);
    ::setenv("PATH", (bin.string() + ":/usr/bin:/bin").c_str(), 1);
  }
  ~StubPrograms() { ::setenv("PATH", saved_path.c_str(), 1); }
  std::string calls() const { return read_file(path() / "calls.log"); }

  std::string saved_path;
};

// The body of an OpenAI-style reply whose message is content.
inline std::string chat_body(const std::string& content) {
  nlohmann::json body;
  body["choices"] = nlohmann::json::array({{{"message", {{"content", content}}}}});
  return body.dump();
}
inline Reply chat_reply(const std::string& content) { return Reply::full(200, chat_body(content)); }

// The configuration whose one provider, "fake", is the server at url/v1, with the given time-out.
inline AiBrainConfig fake_provider(const HttpServer& server, std::uint32_t timeout_secs = 5) {
  AiProviderConfig provider = test_provider("fake", "openai", server.url("/v1"));
  provider.timeout_secs = timeout_secs;
  return config_with(std::move(provider), "S");
}

// True when the whole of text matches pattern (the program's regex wrapper); groups receives the
// capture groups' texts, the whole match first.
inline bool full_match(std::string_view pattern, std::string_view text, std::vector<std::string>* groups = nullptr) {
  std::string error;
  const auto re = Regex::compile("\\A(?:" + std::string(pattern) + ")\\z", &error);
  if (!re) throw std::invalid_argument(error);
  Regex::Match m;
  if (re->search(text, 0, m) != Regex::Status::Found) return false;
  if (groups) {
    groups->clear();
    for (std::size_t i = 0; i < m.groups.size(); ++i) groups->emplace_back(m.text(text, i));
  }
  return true;
}

}  // namespace vyr::test
