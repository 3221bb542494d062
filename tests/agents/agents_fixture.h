// What the agents' tests share: a desktop state over a fresh workspaces folder with the agents' and
// the AI brain's commands behind a real dispatcher, stand-ins for the three connector rows that the
// goal loop's tools call (recording their arguments, answering scripted JSON or an error), and the
// fake provider's chat replies.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <stdexcept>
#include <string_view>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "agents/agent_tools.h"
#include "agents/agents.h"
#include "ai_brain/ai_commands.h"
#include "app/app_state.h"
#include "base/regex.h"
#include "ipc/command_registry.h"
#include "tests/support/ai_config_fixture.h"
#include "tests/support/http_server.h"
#include "tests/support/no_proxy.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_desktop.h"

namespace vyr::test {

// Bodies for oracle_query, browser_navigate and browser_screenshot that record what they were given
// (as the JSON object of their arguments) and answer what the test scripted: a record's JSON text or
// an error. Unscripted rows answer {"success":true}.
class ConnectorStandIns {
 public:
  struct Call {
    std::string row;
    nlohmann::json args;
  };

  void answer(const std::string& row, CommandResult<JsonText> reply) {
    std::lock_guard lock(mutex_);
    replies_.insert_or_assign(row, std::move(reply));
  }
  std::vector<Call> calls() {
    std::lock_guard lock(mutex_);
    return calls_;
  }

  void add_to(CommandRegistry& registry) {
    registry.add<"oracle_query">(
        [this](const std::string& sql, const std::optional<nlohmann::json>& connection, std::optional<bool> read_only) {
          nlohmann::json args;
          args["sql"] = sql;
          args["connection"] = connection ? *connection : nlohmann::json("(absent)");
          args["isReadOnly"] = read_only ? nlohmann::json(*read_only) : nlohmann::json("(absent)");
          return record("oracle_query", std::move(args));
        });
    registry.add<"browser_navigate">([this](AppState&, const std::string& url) {
      return record("browser_navigate", {{"url", url}});
    });
    registry.add<"browser_screenshot">([this](AppState&, const std::string& url, std::optional<bool> full_page) {
      return record("browser_screenshot",
                    {{"url", url}, {"fullPage", full_page ? nlohmann::json(*full_page) : nlohmann::json("(absent)")}});
    });
  }

 private:
  CommandResult<JsonText> record(const std::string& row, nlohmann::json args) {
    std::lock_guard lock(mutex_);
    calls_.push_back({row, std::move(args)});
    const auto it = replies_.find(row);
    return it == replies_.end() ? CommandResult<JsonText>(JsonText{R"({"success":true})"}) : it->second;
  }

  std::mutex mutex_;
  std::vector<Call> calls_;
  std::map<std::string, CommandResult<JsonText>> replies_;
};

// A desktop whose workspaces live in a fresh folder (or at `workspaces` when given), with the agents'
// commands, get_ai_config and, unless told otherwise, the connector stand-ins.
struct AgentsDesktop {
  explicit AgentsDesktop(AiBrainConfig config = {}, bool with_connectors = true,
                         std::filesystem::path workspaces = {})
      : root(workspaces.empty() ? dir.path() / "workspaces" : std::move(workspaces)),
        app(make_app_state(root, AppConfig{}, std::move(config)),
            [&](CommandRegistry& registry) {
              register_agents(registry);
              register_ai_brain_commands(registry, EventEmitter{});
              if (with_connectors) connectors.add_to(registry);
            },
            16) {}

  Answer call(std::string_view name, nlohmann::json payload = nlohmann::json::object()) {
    return app.call(name, std::move(payload));
  }
  // The executor, as the goal loop calls it.
  std::string tool(const std::string& name, const nlohmann::json& params = nlohmann::json::object()) {
    return run_agent_tool(name, params, app.started.state, app.registry);
  }
  std::filesystem::path workspace(const std::string& id = "default") const { return root / id; }
  AppState& state() { return app.started.state; }

  TempDir dir;
  std::filesystem::path root;
  ConnectorStandIns connectors;  // outlives the commands' tasks
  TestDesktop app;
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
