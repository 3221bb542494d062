// The code tools called through the dispatcher, as the page calls them: registration, argument
// errors and a few whole answers.
#include "tools/code/code_tools.h"

#include <gtest/gtest.h>

#include "app/app_state.h"
#include "ipc/command_registry.h"
#include "ipc/dispatcher.h"
#include "ipc/worker_pool.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_desktop.h"

namespace vyr {
namespace {

using nlohmann::json;

struct Desktop : test::TempDir, test::TestDesktop {
  Desktop()
      : TestDesktop(make_app_state(path() / "workspaces", AppConfig{}, AiBrainConfig{}),
                    [](CommandRegistry& r) { register_code_tools(r); }, 2) {}
  const TempDir& dir = *this;
};

TEST(CodeToolsRegistry, EveryCommandIsRegistered) {
  Desktop d;
  for (const char* name : {"git_status", "git_diff", "git_log", "git_branch", "git_add", "git_commit",
                           "compute_diff_command", "apply_edit_command", "index_codebase_command",
                           "search_codebase_command", "install_package", "list_installed", "check_manager"})
    EXPECT_NE(d.registry.body(find_command(name)), nullptr) << name;
}

TEST(CodeToolsRegistry, AnswersAndArgumentErrorsThroughTheDispatcher) {
  Desktop d;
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

TEST(CodeToolsRegistry, EditThroughTheDispatcherAcceptsBothForms) {
  Desktop d;
  test::write_file(d.dir.path() / "workspaces" / "w" / "a.txt", "a\nb\n");
  const Answer a = d.call("apply_edit_command", {{"workspaceId", "w"},
                                                 {"filePath", "a.txt"},
                                                 {"edits", json::parse(R"([[[1,1],"X"],{"range":{"start_line":2,"end_line":2},"replacement":"Y"}])")}});
  ASSERT_TRUE(a.ok) << a.text;
  EXPECT_EQ(a.text, R"({"edits_applied":2,"file_path":"a.txt","success":true})");
  EXPECT_EQ(test::read_file(d.dir.path() / "workspaces" / "w" / "a.txt"), "X\nY\n");
}

}  // namespace
}  // namespace vyr
