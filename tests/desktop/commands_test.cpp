// The desktop's full registration: every row of the command table has its body, and the modules'
// commands answer through the dispatcher as the page calls them.
#include "desktop/registration.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "app/app_state.h"
#include "ipc/command_registry.h"
#include "ipc/command_table.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_desktop.h"

namespace vyr {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// Registers everything into a fresh registry and walks each index below kCommandCount; any row
// whose body(row) is null fails with the row's name, so a table row added without a body shows up
// here.
TEST(DesktopCommands, EveryRowHasABodyInTheFullRegistration) {
  CommandRegistry registry;
  register_all_commands(registry, "");
  for (std::size_t row = 0; row < kCommandCount; ++row)
    EXPECT_NE(registry.body(row), nullptr) << kCommands[row].name << " has no body in the full registration";
}

// A registration into a registry that already holds the bodies must throw std::logic_error at the
// first duplicate, which the message shows to be get_config; a sealed registry refuses
// registration even when nothing is a duplicate.
TEST(DesktopCommands, RegisteringTwiceOrAfterSealingFailsStartUp) {
  CommandRegistry twice;
  register_all_commands(twice, "");
  try {
    register_all_commands(twice, "");
    // Reached only when the second registration returns normally instead of throwing.
    ADD_FAILURE() << "a second registration was accepted";
  } catch (const std::logic_error& e) {
    EXPECT_STREQ(e.what(), "command registered twice: get_config");  // what start-up reports
  }
  CommandRegistry sealed;
  // Sealed while still empty, so the throw comes from the seal and not from a duplicate.
  sealed.seal();
  EXPECT_THROW(register_all_commands(sealed, ""), std::logic_error);
}

// The full registration over a state whose workspaces live in a fresh folder.
struct Desktop : test::TempDir, test::TestDesktop {
  // TempDir is the first base, so it is built before TestDesktop and path() already names a fresh
  // folder when the workspaces root is derived from it.
  Desktop()
      : TestDesktop(make_app_state(path() / "workspaces", AppConfig{}, AiBrainConfig{}),
                    [](CommandRegistry& r) { register_all_commands(r, ""); }, 4) {}
  // Names the TempDir base, so tests write d.dir.path() to reach files under the workspaces root.
  const TempDir& dir = *this;
};

TEST(DesktopCommands, WorkspaceAnswersKeepTheirKeyOrder) {
  Desktop d;
  const Answer run = d.call("execute_code", {{"code", "console.log(1)"}, {"workspaceId", "w"}, {"timeoutMs", 20000}});
  ASSERT_TRUE(run.ok) << run.text;
  // Parsed as ordered_json, which keeps keys in the order the answer wrote them; plain json would
  // sort them (exit_code before execution_id) and hide a change of order.
  const auto j = nlohmann::ordered_json::parse(run.text);
  std::vector<std::string> keys;
  for (const auto& [k, v] : j.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"execution_id", "status", "stdout", "stderr", "exit_code",
                                            "execution_time_ms", "truncated", "language", "signal"}));
  const Answer stream = d.call("execute_code_stream", {{"code", "console.log(1)"}, {"workspaceId", "w"}});
  ASSERT_TRUE(stream.ok) << stream.text;
  // The stream command answers with a JSON string, so parsing gives the text itself rather than an
  // object.
  const std::string text = json::parse(stream.text);
  // Only the shape is fixed: "stream_" is 7 characters and ": success" is 9, so matching the
  // 24-character sample leaves exactly 8 characters for the id between them.
  EXPECT_EQ(text.size(), std::string("stream_12345678: success").size());
  EXPECT_TRUE(text.starts_with("stream_") && text.ends_with(": success")) << text;
  // Refused by the security check; the text names the rule and the pattern that matched.
  EXPECT_EQ(d.call("execute_code_stream", {{"code", "sudo x"}, {"workspaceId", "w"}}),
            Answer::rejected("SECURITY POLICY VIOLATION: Privilege escalation (matched: sudo\\b)"));
  // A negative timeout must be refused; only the outcome is checked, not the text.
  EXPECT_EQ(d.call("execute_code", {{"code", "1"}, {"workspaceId", "w"}, {"timeoutMs", -1}}).ok, false);

  const Answer write = d.call("write_file", {{"workspaceId", "default"}, {"filePath", "a.txt"}, {"content", "x"}});
  // size_bytes counts the one byte of "x".
  EXPECT_EQ(write, Answer::resolved(R"({"file_path":"a.txt","size_bytes":1,"success":true})"));
  // A path that climbs out of the workspace with .. is refused.
  EXPECT_EQ(d.call("read_file", {{"workspaceId", "default"}, {"filePath", "../a.txt"}}),
            Answer::rejected("Security: Path traversal blocked"));
  // A fresh desktop has no terminal sessions, so the list is empty.
  EXPECT_EQ(d.call("list_sessions"), Answer::resolved("[]"));
  const Answer info = d.call("get_runtime_info");
  ASSERT_TRUE(info.ok);
  // Only the prefix is fixed because which runtimes are available depends on the host; the arch
  // and platform expected here tie the case to 64-bit x86 Linux.
  EXPECT_TRUE(info.text.starts_with(R"({"arch":"x86_64","platform":"linux","runtimes":[{"available":)")) << info.text;
}

TEST(DesktopCommands, CodeToolAnswersAndArgumentErrors) {
  Desktop d;
  // With contextLines 0 the single hunk holds only the delete and the insert; the unified text
  // writes a count of 1 as "-1" while the hunk header spells it "-1,1".
  const Answer diff = d.call("compute_diff_command", {{"original", "a\n"}, {"modified", "b\n"}, {"contextLines", 0}});
  ASSERT_TRUE(diff.ok) << diff.text;
  EXPECT_EQ(diff.text,
            R"({"unified_diff":"@@ -1 +1 @@\n-a\n+b\n","hunks":[{"header":"@@ -1,1 +1,1 @@","lines":[)"
            R"({"kind":"delete","content":"a","old_line":1,"new_line":null},)"
            R"({"kind":"insert","content":"b","old_line":null,"new_line":1}]}],)"
            R"("lines_added":1,"lines_removed":1,"lines_unchanged":0})");

  struct Case {
    const char* command;
    json payload;
    const char* text;
  };
  // Each call must fail with exactly this text: argument-reader errors carry the invalid-args
  // prefix with the key and command, while errors raised inside a body (the unknown git_branch
  // action, the pip listing) come back bare.
  for (const Case& c : std::vector<Case>{
           {"git_log", {{"maxCount", -1}}, "invalid args `maxCount` for command `git_log`: invalid value: integer `-1`, expected u64"},
           {"apply_edit_command", {{"workspaceId", "w"}, {"filePath", "a.txt"}, {"edits", {{{"range", {1}}, {"replacement", ""}}}}},
            "invalid args `edits` for command `apply_edit_command`: invalid length 1, expected struct TextRange with 2 elements"},
           {"apply_edit_command", {{"workspaceId", "w"}, {"filePath", "a.txt"}},
            "invalid args `edits` for command `apply_edit_command`: command apply_edit_command missing required key edits"},
           {"search_codebase_command", {{"query", "x"}, {"limit", 2.5}},
            "invalid args `limit` for command `search_codebase_command`: invalid type: floating point `2.5`, expected u64"},
           {"git_branch", {{"action", "Switch"}}, "Unknown action: Switch"},
           {"list_installed", {{"manager", "pip"}}, "pip list not yet implemented"},
       }) {
    const Answer a = d.call(c.command, c.payload);
    EXPECT_FALSE(a.ok) << c.command;
    EXPECT_EQ(a.text, c.text) << c.command;
  }
}

TEST(DesktopCommands, EditAcceptsBothForms) {
  Desktop d;
  // Written straight into workspace w under the state's workspaces root, so the edit finds the
  // file without an earlier write_file.
  test::write_file(d.dir.path() / "workspaces" / "w" / "a.txt", "a\nb\n");
  const Answer a = d.call("apply_edit_command", {{"workspaceId", "w"},
                                                 {"filePath", "a.txt"},
                                                 {"edits", json::parse(R"([[[1,1],"X"],{"range":{"start_line":2,"end_line":2},"replacement":"Y"}])")}});
  ASSERT_TRUE(a.ok) << a.text;
  EXPECT_EQ(a.text, R"({"edits_applied":2,"file_path":"a.txt","success":true})");
  EXPECT_EQ(test::read_file(d.dir.path() / "workspaces" / "w" / "a.txt"), "X\nY\n");
}

// A callback that throws inside config->with must not leave the config lock held, and the change
// it made before throwing is kept, as the last check shows.
TEST(DesktopCommands, AThrowingConfigHolderLeavesGetConfigAnswering) {
  Desktop d;
  EXPECT_THROW(d.started.state.config->with([](AppConfig& c) -> int {
    c.environment = "changed";
    throw std::runtime_error("holder failed");
  }),
               std::runtime_error);
  // Run on another thread so that a lock left held shows up as a timeout instead of hanging the
  // test.
  auto answer = std::async(std::launch::async, [&] { return d.call("get_config"); });
  if (answer.wait_for(30s) != std::future_status::ready) {
    std::fprintf(stderr, "FAILED: the config lock was left held\n");
    // std::_Exit skips destructors; the future's destructor would otherwise wait on the blocked
    // task.
    std::_Exit(1);  // the waiting call can never end
  }
  const Answer got = answer.get();
  ASSERT_TRUE(got.ok) << got.text;
  // environment was set before the throw and stays set.
  EXPECT_NE(got.text.find("\"environment\":\"changed\""), std::string::npos);
}

}  // namespace
}  // namespace vyr
