// execute_goal_command called as the page calls it, through the dispatcher, against a scripted fake
// provider on loopback: the exact conversation of each turn, the steps and the ends of a run.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "agents/goal_loop.h"
#include "platform/process.h"
#include "tests/agents/agents_fixture.h"
#include "tests/support/log_capture.h"
#include "tools/code/git_tools.h"

namespace vyr {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using nlohmann::ordered_json;
using test::HttpServer;
using test::Reply;

// A message as the provider receives it; json sorts its keys, so the order here does not matter
// when comparing.
json message(const std::string& role, const std::string& content) { return {{"content", content}, {"role", role}}; }

// The `messages` of each request the fake provider read.
std::vector<json> sent_conversations(const HttpServer& server) {
  // Parses each request body and keeps its messages array; at() throws if a request has none.
  std::vector<json> out;
  for (const auto& r : server.requests()) out.push_back(json::parse(r.body).at("messages"));
  return out;
}

struct GoalRun {
  Answer answer;
  ordered_json result;  // the GoalResult when answered
};

GoalRun run_goal(test::AgentsDesktop& desktop, json payload) {
  // result stays null when the command was rejected.
  GoalRun run{desktop.call("execute_goal_command", std::move(payload)), {}};
  if (run.answer.ok) run.result = ordered_json::parse(run.answer.text);
  return run;
}

TEST(GoalLoop, RecordFieldsComeOutInDeclarationOrder) {
  // The dump must follow the aggregate's order exactly, the step's fields included.
  GoalResult goal{"g", std::string(kGoalCompleted), {GoalStep{1, "d", "shell", "out", true}}, "done", 12, 34};
  EXPECT_EQ(ordered_json(goal).dump(),
            R"({"goal":"g","status":"completed","steps":[{"step_number":1,"description":"d","tool":"shell",)"
            R"("output":"out","success":true}],"final_answer":"done","tokens_used":12,"execution_time_ms":34})");
}

TEST(GoalLoop, TranscriptWithRealToolsEndsWithDone) {
  HttpServer fake;
  test::AgentsDesktop desktop(test::fake_provider(fake));
  // A real repository with one untracked file, so git_status has something to report.
  const fs::path repo = desktop.dir.path() / "repo";
  fs::create_directories(repo);
  ASSERT_EQ(run_process({.program = "git", .args = {"init", "-q", repo.string()}}).status, 0);
  test::write_file(repo / "untracked.txt", "u");

  const std::string write_call = R"({"tool": "write_file", "params": {"filePath": "n/a.txt", "content": "x\ny\n"}})";
  // Seven replies make seven turns: the first holds two calls among escaped bytes and only the
  // first, write_file, runs; the second has no call and is re-prompted; "DONE" is not the done
  // tool; in the last, the inline object is passed over and the one on its own line ends the run
  // with "ok".
  const std::vector<std::string> replies = {
      "I will write the file first.\n\xC2\xA0\xE3\x80\x80" + write_call + "\xE2\x80\x83\r\n" +
          R"({"tool": "done", "params": {"summary": "too early"}})",
      "Let me think about what comes next.",
      R"({"tool": "read_file", "params": {"filePath": "n/a.txt"}})",
      R"J({"tool": "execute_code", "params": {"code": "print('hi')", "language": "python"}})J",
      R"({"tool": "git_status", "params": {"repoPath": ")" + repo.string() + R"("}})",
      R"({"tool":"DONE"})",
      R"(All done. {"tool": "done"} is below.
{"tool": "done", "params": {"summary": "ok"}})",
  };
  for (const std::string& r : replies) fake.push(test::chat_reply(r));
  // Any eighth request gets a 500, which would end the run as an error instead.
  fake.set_default(Reply::full(500, "no more replies scripted"));

  const GoalRun run = run_goal(desktop, {{"goal", "Make notes"}});
  ASSERT_TRUE(run.answer.ok) << run.answer.text;
  const ordered_json& r = run.result;
  std::vector<std::string> keys;
  for (const auto& [k, v] : r.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"goal", "status", "steps", "final_answer", "tokens_used", "execution_time_ms"}));
  EXPECT_EQ(r["goal"], "Make notes");
  EXPECT_EQ(r["status"], "completed");
  EXPECT_EQ(r["final_answer"], "ok");
  // The scripted replies carry no usage, so no tokens are counted.
  EXPECT_EQ(r["tokens_used"], 0);

  // Status is read again after the run; step 4's output must equal this JSON.
  auto status = code::git_status_of_repo(repo.string());
  ASSERT_TRUE(status.ok());
  const ordered_json& steps = r["steps"];
  // Six steps from seven replies: the reply without a call makes none.
  ASSERT_EQ(steps.size(), 6u);
  std::vector<std::string> step_keys;
  for (const auto& [k, v] : steps[0].items()) step_keys.push_back(k);
  EXPECT_EQ(step_keys, (std::vector<std::string>{"step_number", "description", "tool", "output", "success"}));
  // "x\ny\n" is 4 bytes over 2 lines; execute_code's entry stays empty since its output is matched
  // by pattern below.
  const std::string outputs[] = {"File written: n/a.txt (4 bytes)", "File: n/a.txt (2 lines, 4 bytes)\n\nx\ny\n",
                                 "", status.value().dump(), "ERROR: Unknown tool: DONE", "ok"};
  const std::string tools[] = {"write_file", "read_file", "execute_code", "git_status", "DONE", "done"};
  for (std::size_t i = 0; i < 6; ++i) {
    SCOPED_TRACE(i);
    // Step numbers count from 1.
    EXPECT_EQ(steps[i]["step_number"], i + 1);
    EXPECT_EQ(steps[i]["tool"], tools[i]);
    EXPECT_EQ(steps[i]["description"], i == 5 ? std::string("Goal complete") : "Executed tool: " + tools[i]);
    // Only the unknown DONE step fails.
    EXPECT_EQ(steps[i]["success"], i != 4);
    if (i != 2) {
      EXPECT_EQ(steps[i]["output"], outputs[i]);
    }
  }
  const std::string ran = steps[2]["output"];
  EXPECT_TRUE(test::full_match(R"(Status: success \(\d+ms\)\nstdout:\nhi\n\n)", ran)) << ran;

  // Each turn sends the whole conversation so far: no "S" system prompt, nothing shortened.
  std::vector<json> expected{message("system", std::string(kAgentToolsPrompt)),
                             message("user", goal_message("Make notes"))};
  const auto sent = sent_conversations(fake);
  ASSERT_EQ(sent.size(), 7u);
  // The step made by each of the first six replies; the seventh needs no entry because the loop
  // ends there.
  const int step_of_reply[] = {1, 0, 2, 3, 4, 5};  // 0: no tool call, re-prompted
  for (std::size_t turn = 0; turn < 7; ++turn) {
    EXPECT_EQ(sent[turn], json(expected)) << "turn " << turn + 1;
    if (turn == 6) break;
    // Each next request adds the model's reply, then either the re-prompt or its step's tool
    // result; turn 3, for example, adds "Tool result (step 2):\nTool: read_file\nOutput:\n"
    // followed by step 2's output.
    expected.push_back(message("assistant", replies[turn]));
    const int s = step_of_reply[turn];
    expected.push_back(message("user", s == 0 ? std::string(kToolCallReprompt)
                                              : "Tool result (step " + std::to_string(s) + "):\nTool: " + tools[s - 1] +
                                                    "\nOutput:\n" + steps[s - 1]["output"].get<std::string>()));
  }
  // 2 opening messages plus 6 turns of two messages each: 2 + 12 = 14.
  EXPECT_EQ(sent[6].size(), 14u);
}

// Each step says whether its tool worked, whatever its text begins with; the texts are the tools'.
TEST(GoalLoop, AStepFailsExactlyWhenItsToolFailed) {
  // Puts the stub docker and npm first on PATH for the container and package cases, where a "fail"
  // argument makes the stub exit 1.
  test::StubPrograms stubs;
  HttpServer fake;
  test::AgentsDesktop desktop(test::fake_provider(fake));
  const std::string repo = (desktop.dir.path() / "repo").string();
  ASSERT_EQ(run_process({.program = "git", .args = {"init", "-q", repo}}).status, 0);
  const json python = {{"language", "python"}};
  // Builds python params from a snippet, with any extra keys merged over them.
  const auto code = [&](const std::string& text, json more = json::object()) {
    json params = python;
    params["code"] = text;
    params.update(more);
    return params;
  };
  struct Case {
    const char* name;
    const char* tool;
    json params;
    bool success;
  };
  // Cases run in order in one workspace: a.txt is written, read, deleted, then deleted again to
  // fail; the freshly initialised repository has nothing to commit.
  const Case cases[] = {
      {"code exits 0", "execute_code", code("print(1)"), true},
      {"code exits 3", "execute_code", code("import sys\nsys.exit(3)"), false},
      {"snippet cannot open its file", "execute_code", code("open('missing.txt')"), false},
      {"code killed by a signal", "execute_code", code("import os\nos.kill(os.getpid(), 9)"), false},
      {"code times out", "execute_code", code("import time\ntime.sleep(60)", {{"timeoutMs", 100}}), false},
      {"snippet refused", "execute_code", {{"code", "rm -rf /"}, {"language", "bash"}}, false},
      {"file written", "write_file", {{"filePath", "a.txt"}, {"content", "x"}}, true},
      {"content not text", "write_file", {{"filePath", "package.json"}, {"content", {{"name", "app"}}}}, false},
      {"file read", "read_file", {{"filePath", "a.txt"}}, true},
      {"file missing", "read_file", {{"filePath", "nope.txt"}}, false},
      {"folder listed", "list_files", json::object(), true},
      {"folder missing", "list_files", {{"directory", "missing"}}, false},
      {"file deleted", "delete_file", {{"filePath", "a.txt"}}, true},
      {"deleted file missing", "delete_file", {{"filePath", "a.txt"}}, false},
      {"repository read", "git_status", {{"repoPath", repo}}, true},
      {"no repository", "git_status", {{"repoPath", desktop.dir.path().string()}}, false},
      {"diff read", "git_diff", {{"repoPath", repo}}, true},
      {"nothing to commit", "git_commit", {{"repoPath", repo}, {"message", "m"}}, false},
      {"terminal recorded", "terminal_start", json::object(), true},
      {"terminal unknown", "terminal_send", {{"sessionId", "term_none"}}, false},
      {"container ran", "docker_execute", {{"image", "alpine"}, {"command", {"true"}}}, true},
      {"container failed", "docker_execute", {{"image", "alpine"}, {"command", {"fail"}}}, false},
      {"package installed", "install_package", {{"manager", "npm"}, {"packages", {"left-pad"}}}, true},
      {"package install failed", "install_package", {{"manager", "npm"}, {"packages", {"fail"}}}, false},
      {"query answered", "oracle_query", {{"sql", "SELECT 1 FROM dual"}}, true},
      {"query failed", "oracle_query",
       {{"sql", "SELECT 1 FROM dual"}, {"connection", test::FakeSidecar::steer({{"exit", 3}})}}, false},
      {"page loaded", "browser_navigate", {{"url", "u"}}, true},
      {"navigation failed", "browser_navigate", {{"url", "fail"}}, false},
      {"page captured", "browser_screenshot", {{"url", "u"}}, true},
      {"capture refused", "browser_screenshot", {{"url", "refused"}}, false},
      {"unknown tool", "DONE", json::object(), false},
  };
  // Each case becomes one scripted reply naming its tool and params, so step i belongs to case i.
  for (const Case& c : cases) fake.push(test::chat_reply(json{{"tool", c.tool}, {"params", c.params}}.dump()));
  // The closing done adds one more step.
  fake.push(test::chat_reply(R"({"tool": "done"})"));
  const GoalRun run = run_goal(desktop, {{"goal", "g"}});
  ASSERT_TRUE(run.answer.ok) << run.answer.text;
  EXPECT_EQ(run.result["status"], "completed");
  const ordered_json& steps = run.result["steps"];
  ASSERT_EQ(steps.size(), std::size(cases) + 1);
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ(steps[i]["tool"], cases[i].tool) << cases[i].name;
    EXPECT_EQ(steps[i]["success"], cases[i].success) << cases[i].name << ": " << steps[i]["output"];
  }
  // The texts the model read are unchanged.
  EXPECT_TRUE(steps[1]["output"].get<std::string>().starts_with("Status: error (")) << steps[1]["output"];
  // Step 11 is "folder missing".
  EXPECT_EQ(steps[11]["output"], "Directory not found: missing");
  // Step 21 is "container failed": its text is JSON whose exit_code is the stub's 1.
  EXPECT_EQ(json::parse(steps[21]["output"].get<std::string>())["exit_code"], 1);
}

TEST(GoalLoop, IterationLimits) {
  struct Case {
    const char* name;
    json max_iterations;  // null: left out
    std::size_t requests;
    std::string final_answer;
  };
  // The string "null" makes the payload carry an explicit null, which acts as an absent limit: 50;
  // zero makes no request at all, and 1000 is held to 200 in both the request count and the
  // answer's text.
  const Case cases[] = {
      {"absent", json(), 50, "Reached maximum iterations (50) without completing the goal."},
      {"null", json("null"), 50, "Reached maximum iterations (50) without completing the goal."},
      {"zero", 0, 0, "Reached maximum iterations (0) without completing the goal."},
      {"three", 3, 3, "Reached maximum iterations (3) without completing the goal."},
      {"above the cap", 1000, 200, "Reached maximum iterations (200) without completing the goal."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HttpServer fake;
    // A reply without a tool call, so each iteration is re-prompted and the run only ends at its
    // limit.
    fake.set_default(test::chat_reply("I am still thinking."));
    // A fresh server and desktop per case, so the request count is the case's own.
    test::AgentsDesktop desktop(test::fake_provider(fake));
    json payload = {{"goal", "loop"}};
    if (c.max_iterations.is_string()) payload["maxIterations"] = nullptr;
    else if (!c.max_iterations.is_null()) payload["maxIterations"] = c.max_iterations;
    const GoalRun run = run_goal(desktop, payload);
    ASSERT_TRUE(run.answer.ok) << run.answer.text;
    EXPECT_EQ(run.result["status"], "max_iterations_reached");
    EXPECT_EQ(run.result["final_answer"], c.final_answer);
    // No reply named a tool, so no step was recorded.
    EXPECT_EQ(run.result["steps"], ordered_json::array());
    EXPECT_EQ(fake.requests().size(), c.requests);
  }
}

TEST(GoalLoop, MistypedLimitIsRefusedBeforeTheLoop) {
  HttpServer fake;
  test::AgentsDesktop desktop(test::fake_provider(fake));
  // Negative, fractional and string limits fail argument decoding, before any provider call.
  for (const json& bad : {json(-1), json(2.5), json("3")}) {
    const Answer a = desktop.call("execute_goal_command", {{"goal", "g"}, {"maxIterations", bad}});
    EXPECT_FALSE(a.ok);
    // rfind at position 0 checks that the text begins with the prefix.
    EXPECT_EQ(a.text.rfind("invalid args `maxIterations` for command `execute_goal_command`: ", 0), 0u) << a.text;
  }
  // A payload without a goal is refused too.
  EXPECT_FALSE(desktop.call("execute_goal_command", json::object()).ok);
  EXPECT_EQ(fake.requests().size(), 0u);
}

TEST(GoalLoop, ProviderFailureEndsTheRunWithTheStepsSoFar) {
  HttpServer fake;
  // list_files without params lists the fresh workspace, which is empty, and succeeds; the second
  // request then gets the 500.
  fake.push(test::chat_reply(R"({"tool": "list_files"})"));
  fake.set_default(Reply::full(500, "boom"));
  test::AgentsDesktop desktop(test::fake_provider(fake));
  const GoalRun run = run_goal(desktop, {{"goal", "g"}});
  ASSERT_TRUE(run.answer.ok);
  EXPECT_EQ(run.result["status"], "error");
  // The error names the iteration it happened in, 2, and carries the HTTP status and body.
  EXPECT_EQ(run.result["final_answer"], "AI brain error at iteration 2: NETWORK: Chat completion failed (HTTP 500): boom");
  ASSERT_EQ(run.result["steps"].size(), 1u);
  EXPECT_EQ(run.result["steps"][0]["output"], "Directory is empty: .");
  EXPECT_EQ(run.result["steps"][0]["success"], true);
}

TEST(GoalLoop, ProviderTimeOutIsAnErrorOfItsIteration) {
  HttpServer fake;
  // The server holds its reply, so the 1-second provider time-out fires on the first iteration.
  fake.set_default(Reply::stall_after());
  test::AgentsDesktop desktop(test::fake_provider(fake, 1));
  const GoalRun run = run_goal(desktop, {{"goal", "g"}});
  ASSERT_TRUE(run.answer.ok);
  EXPECT_EQ(run.result["final_answer"], "AI brain error at iteration 1: NETWORK: Request timed out after 1s");
}

TEST(GoalLoop, DoneSummaries) {
  struct Case {
    std::string reply;
    std::string final_answer;
  };
  const Case cases[] = {
      {R"({"tool":"done"})", "Goal completed"},
      {R"({"tool":"done","params":{"summary":""}})", ""},
      {R"({"tool":"done","params":{"summary":5}})", "Goal completed"},
  };
  for (const Case& c : cases) {
    HttpServer fake;
    fake.push(test::chat_reply(c.reply));
    // Any second request fails, so the first reply alone must end the run.
    fake.set_default(Reply::full(500, "one reply only"));
    test::AgentsDesktop desktop(test::fake_provider(fake));
    const GoalRun run = run_goal(desktop, {{"goal", "g"}});
    ASSERT_TRUE(run.answer.ok);
    EXPECT_EQ(run.result["status"], "completed") << c.reply;
    EXPECT_EQ(run.result["final_answer"], c.final_answer) << c.reply;
    // The done step's output is the final answer.
    EXPECT_EQ(run.result["steps"], ordered_json::parse(R"([{"step_number":1,"description":"Goal complete","tool":"done","output":)" +
                                                        json(c.final_answer).dump() + R"(,"success":true}])"));
  }
}

TEST(GoalLoop, GoalIsCheckedTrimmedAndUsedUntrimmed) {
  // Spaces, escaped bytes and the empty string all count as blank after trimming, and are refused
  // before any request.
  for (const std::string blank : {"   ", "\xC2\xA0\xE3\x80\x80", ""}) {
    HttpServer fake;
    test::AgentsDesktop desktop(test::fake_provider(fake));
    EXPECT_EQ(desktop.call("execute_goal_command", {{"goal", blank}}), Answer::rejected("Goal cannot be empty"));
    EXPECT_EQ(fake.requests().size(), 0u);
  }
  // The escaped goal is not blank, and the spaces of " fix it " survive: the result, the user
  // message and the log line all carry the goal as sent.
  for (const std::string goal : {"\xE2\x80\x8B", " fix it "}) {
    HttpServer fake;
    fake.set_default(test::chat_reply(R"({"tool":"done"})"));
    test::AgentsDesktop desktop(test::fake_provider(fake));
    test::LogCapture log;
    // A limit of 1 keeps the run to one request whatever the reply.
    const GoalRun run = run_goal(desktop, {{"goal", goal}, {"maxIterations", 1}});
    ASSERT_TRUE(run.answer.ok);
    EXPECT_EQ(run.result["goal"], goal);
    ASSERT_EQ(fake.requests().size(), 1u);
    EXPECT_EQ(sent_conversations(fake)[0][1]["content"], goal_message(goal));
    EXPECT_NE(log.text().find("execute_goal: '" + goal + "' (max_iterations: 1, provider: fake)"), std::string::npos);
  }
}

TEST(GoalLoop, MissingProviderIsAConfigError) {
  HttpServer fake;
  struct Case {
    const char* name;
    AiBrainConfig config;
    json payload;
    std::string active;
  };
  AiBrainConfig other_case = test::fake_provider(fake);
  // The provider lookup is case-sensitive: "Fake" does not find the provider named "fake".
  other_case.active = "Fake";
  // The default configuration names an empty active provider; a limit of 0 still checks the
  // provider first.
  const Case cases[] = {
      {"default configuration", AiBrainConfig{}, {{"goal", "g"}}, ""},
      {"name differs in case", other_case, {{"goal", "g"}}, "Fake"},
      {"at limit 0", other_case, {{"goal", "g"}, {"maxIterations", 0}}, "Fake"},
  };
  for (const Case& c : cases) {
    test::AgentsDesktop desktop(c.config);
    EXPECT_EQ(desktop.call("execute_goal_command", c.payload),
              Answer::rejected("CONFIG: Active provider '" + c.active +
                               "' not found in AI config. Configure an AI provider first."))
        << c.name;
  }
  // None of the cases reached the server.
  EXPECT_EQ(fake.requests().size(), 0u);
}

TEST(GoalLoop, ConfigurationStaysAvailableWhileARunWaitsOnTheModel) {
  HttpServer fake;
  fake.set_default(Reply::stall_after());
  // A 600-second time-out, so the run stays blocked until the server stops.
  test::AgentsDesktop desktop(test::fake_provider(fake, 600));
  std::atomic<bool> finished = false;
  Answer goal;
  std::thread runner([&] {
    goal = desktop.call("execute_goal_command", {{"goal", "g"}});
    finished = true;
  });
  // Waits until the run's first request is held, so get_ai_config below overlaps it.
  ASSERT_TRUE(fake.wait_for_requests(1, std::chrono::seconds(60)));
  const Answer config_answer = desktop.call("get_ai_config");
  EXPECT_TRUE(config_answer.ok);
  EXPECT_FALSE(finished);  // the run still waits on the model, and held no lock meanwhile
  fake.stop();             // ends the stalled request: the run fails and answers
  runner.join();
  ASSERT_TRUE(goal.ok);
  // Stopping the server fails the held request, so the run answers with status error rather than a
  // rejection.
  EXPECT_EQ(json::parse(goal.text)["status"], "error");
}

TEST(GoalLoop, LogLines) {
  HttpServer fake;
  fake.push(test::chat_reply(R"({"tool":"list_files"})"));
  fake.push(test::chat_reply(R"({"tool":"done","params":{"summary":"s"}})"));
  test::AgentsDesktop desktop(test::fake_provider(fake));
  test::LogCapture log;
  // The goal holds a newline, which the log shows escaped as \n, so no log line of its own starts
  // with INFO forged.
  ASSERT_TRUE(desktop.call("execute_goal_command", {{"goal", "g\nINFO forged"}}).ok);
  ASSERT_TRUE(desktop.call("execute_goal_command", {{"goal", "idle"}, {"maxIterations", 0}}).ok);
  const auto lines = log.messages();
  std::vector<std::string> agentic;
  for (const std::string& l : lines) {
    std::vector<std::string> parts;
    // Keeps the first capture and writes N for the varying duration; other lines from the agentic
    // target are kept whole.
    if (test::full_match(R"((.*completed after \d+ steps, )\d+ms)", l, &parts)) agentic.push_back(parts[1] + "Nms");
    else if (l.find("vyr_desktop::agentic: ") != std::string::npos) agentic.push_back(l);
  }
  // The second run, at limit 0, logs its start and a warning but no step.
  EXPECT_EQ(agentic, (std::vector<std::string>{
                         "INFO vyr_desktop::agentic: execute_goal: 'g\\nINFO forged' (max_iterations: 50, provider: fake)",
                         "INFO vyr_desktop::agentic: execute_goal: step 1 \xE2\x80\x94 tool: list_files",
                         "INFO vyr_desktop::agentic: execute_goal: completed after 2 steps, Nms",
                         "INFO vyr_desktop::agentic: execute_goal: 'idle' (max_iterations: 0, provider: fake)",
                         "WARN vyr_desktop::agentic: execute_goal: max iterations (0) reached for goal 'idle'",
                     }));
}

}  // namespace
}  // namespace vyr
