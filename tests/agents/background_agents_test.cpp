// The background agent commands called as the page calls them.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "agents/agent_state.h"
#include "tests/agents/agents_fixture.h"
#include "tests/support/log_capture.h"

namespace vyr {
namespace {

using nlohmann::json;
using nlohmann::ordered_json;

// Leaves out name and maxIterations, so the record falls back to the id as its name and to 50
// iterations, as the first test checks.
json start(const std::string& id) { return {{"agentId", id}, {"goal", "watch " + id}}; }

TEST(BackgroundAgents, RegisterReadAndList) {
  test::AgentsDesktop desktop;
  EXPECT_EQ(desktop.call("list_agents"), Answer::resolved("[]"));
  test::LogCapture log;
  const Answer a1 = desktop.call("start_agent", start("a1"));
  ASSERT_TRUE(a1.ok) << a1.text;
  // ordered_json keeps the keys in the order of the answer's text, so the vector below checks the
  // record's field order, not just its contents.
  const ordered_json record = ordered_json::parse(a1.text);
  std::vector<std::string> keys;
  for (const auto& [k, v] : record.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"agent_id", "name", "goal", "status", "current_iteration", "max_iterations",
                                            "started_at", "last_activity_at", "completed_at", "result", "error"}));
  EXPECT_EQ(record["name"], "a1");
  EXPECT_EQ(record["goal"], "watch a1");
  EXPECT_EQ(record["status"], "running");
  EXPECT_EQ(record["current_iteration"], 0);
  EXPECT_EQ(record["max_iterations"], 50);
  EXPECT_GT(record["started_at"].get<std::uint64_t>(), 0u);
  // A fresh record starts with its last activity equal to its start time, and with no end, result
  // or error.
  EXPECT_EQ(record["started_at"], record["last_activity_at"]);
  EXPECT_TRUE(record["completed_at"].is_null() && record["result"].is_null() && record["error"].is_null());

  // An empty name is kept as sent rather than replaced by the id, and a limit of 1000 is stored as
  // given.
  json named = start("a0");
  named["name"] = "";
  named["maxIterations"] = 1000;
  const ordered_json a0 = ordered_json::parse(desktop.call("start_agent", named).text);
  EXPECT_EQ(a0["name"], "");
  EXPECT_EQ(a0["max_iterations"], 1000);

  // Reading one agent answers exactly the text that start_agent answered for it.
  EXPECT_EQ(desktop.call("get_agent_state", {{"agentId", "a1"}}), a1);
  const ordered_json list = ordered_json::parse(desktop.call("list_agents").text);
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0]["agent_id"], "a0");  // the map's order, by id
  EXPECT_EQ(list[1], record);
  EXPECT_NE(log.text().find("INFO vyr_desktop::background: Background agent a1 started"), std::string::npos);
}

TEST(BackgroundAgents, AtMostFiveAndNoDuplicates) {
  test::AgentsDesktop desktop;
  EXPECT_TRUE(desktop.call("start_agent", start("a1")).ok);
  EXPECT_EQ(desktop.call("start_agent", start("a1")), Answer::rejected("Agent a1 already exists"));
  for (const char* id : {"a2", "a3", "a4", "a5"}) EXPECT_TRUE(desktop.call("start_agent", start(id)).ok);
  EXPECT_EQ(desktop.call("start_agent", start("a6")), Answer::rejected("Max 5 background agents reached"));
  // At the limit the count is checked before the id: a second a1 gets the limit message, not the
  // duplicate one.
  EXPECT_EQ(desktop.call("start_agent", start("a1")), Answer::rejected("Max 5 background agents reached"));
  test::LogCapture log;
  // Stopping removes the record: a second stop finds nothing, and the freed slot lets a3 register
  // again.
  EXPECT_EQ(desktop.call("stop_agent", {{"agentId", "a3"}}), Answer::resolved(R"("Agent a3 stopped")"));
  EXPECT_NE(log.text().find("INFO vyr_desktop::background: Background agent a3 stopped"), std::string::npos);
  EXPECT_EQ(desktop.call("stop_agent", {{"agentId", "a3"}}), Answer::rejected("Agent a3 not found"));
  EXPECT_TRUE(desktop.call("start_agent", start("a3")).ok);
}

TEST(BackgroundAgents, ConcurrentRegistrationsNeverPassTheLimit) {
  test::AgentsDesktop desktop;
  std::atomic<int> registered = 0;
  std::vector<std::thread> callers;
  // Twelve callers over six ids (i / 2 gives a0 for i = 0 and 1, up to a5 for i = 10 and 11): at
  // most one win per id and at most five in all, so exactly five succeed.
  for (int i = 0; i < 12; ++i) {
    // Two callers per id: a duplicate must lose as well.
    callers.emplace_back([&, i] {
      if (desktop.call("start_agent", start("a" + std::to_string(i / 2))).ok) ++registered;
    });
  }
  for (std::thread& t : callers) t.join();
  EXPECT_EQ(registered, 5);
  EXPECT_EQ(ordered_json::parse(desktop.call("list_agents").text).size(), 5u);
}

TEST(BackgroundAgents, PauseAndResumeRenewTheLastActivity) {
  test::AgentsDesktop desktop;
  ASSERT_TRUE(desktop.call("start_agent", start("a1")).ok);
  // An earlier time stands in, so that a renewal shows whatever the clock's resolution.
  const auto backdate = [&] {
    // Writes the field straight into the shared map through with(); at() throws if a1 were gone.
    desktop.state().agents->with([](AgentMap& agents) { agents.at("a1")->last_activity_at = 1; });
  };
  const auto read = [&] { return ordered_json::parse(desktop.call("get_agent_state", {{"agentId", "a1"}}).text); };
  // Two rounds, so pausing an agent that is already paused still answers and still renews its
  // activity time.
  for (int round = 0; round < 2; ++round) {
    backdate();
    EXPECT_EQ(desktop.call("pause_agent", {{"agentId", "a1"}}), Answer::resolved(R"("Agent a1 paused")"));
    EXPECT_EQ(read()["status"], "paused");
    EXPECT_GT(read()["last_activity_at"].get<std::uint64_t>(), 1u);
  }
  backdate();
  EXPECT_EQ(desktop.call("resume_agent", {{"agentId", "a1"}}), Answer::resolved(R"("Agent a1 resumed")"));
  EXPECT_EQ(read()["status"], "running");
  EXPECT_GT(read()["last_activity_at"].get<std::uint64_t>(), 1u);
  // Resuming leaves the iteration count at 0.
  EXPECT_EQ(read()["current_iteration"], 0);
  // Every per-agent command rejects an unknown id with the same text.
  for (const char* command : {"pause_agent", "resume_agent", "stop_agent", "get_agent_state"}) {
    EXPECT_EQ(desktop.call(command, {{"agentId", "x"}}), Answer::rejected("Agent x not found")) << command;
  }
  // A negative limit is refused at start, as for the goal command.
  EXPECT_FALSE(desktop.call("start_agent", {{"agentId", "a2"}, {"goal", "g"}, {"maxIterations", -1}}).ok);
}

}  // namespace
}  // namespace vyr
