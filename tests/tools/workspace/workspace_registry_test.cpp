// The workspace tools called through the dispatcher, as the page calls them.
#include "tools/workspace/workspace_tools.h"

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

// TempDir is listed first, so it is built before TestDesktop and path() is ready when the
// workspaces folder is passed in; only the workspace tools are registered.
struct Desktop : test::TempDir, test::TestDesktop {
  Desktop()
      : TestDesktop(make_app_state(path() / "workspaces", AppConfig{}, AiBrainConfig{}),
                    [](CommandRegistry& r) { register_workspace_tools(r); }, 4) {}
  // Names the TempDir base, since both bases are reachable through this object.
  const TempDir& dir = *this;
};

TEST(WorkspaceTools, EveryCommandIsRegistered) {
  Desktop d;
  for (const char* name :
       {"execute_code", "execute_code_stream", "check_runtimes", "get_runtime_info", "read_file", "write_file",
        "list_files", "delete_file", "get_workspace_stats", "start_session", "send_input", "kill_session",
        "list_sessions", "get_session_output", "docker_execute", "docker_status", "docker_list_containers"}) {
    // A name with no registered body gives null, and the streamed name shows which command failed.
    EXPECT_NE(d.registry.body(find_command(name)), nullptr) << name;
  }
}

TEST(WorkspaceTools, AnswersKeepTheirKeyOrder) {
  Desktop d;
  const Answer run = d.call("execute_code", {{"code", "console.log(1)"}, {"workspaceId", "w"}, {"timeoutMs", 20000}});
  ASSERT_TRUE(run.ok) << run.text;
  // ordered_json keeps keys in the order the answer's text has them, which plain json would
  // re-sort.
  const auto j = nlohmann::ordered_json::parse(run.text);
  std::vector<std::string> keys;
  for (const auto& [k, v] : j.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"execution_id", "status", "stdout", "stderr", "exit_code",
                                            "execution_time_ms", "truncated", "language", "signal"}));
  const Answer stream = d.call("execute_code_stream", {{"code", "console.log(1)"}, {"workspaceId", "w"}});
  ASSERT_TRUE(stream.ok) << stream.text;
  // The streaming answer is a single JSON string: "stream_", an id as long as "12345678", then ":
  // success".
  const std::string text = json::parse(stream.text);
  EXPECT_EQ(text.size(), std::string("stream_12345678: success").size());
  EXPECT_TRUE(text.starts_with("stream_") && text.ends_with(": success")) << text;
  // Streaming checks the code against the same policy, and its refusal names the pattern that
  // matched.
  EXPECT_EQ(d.call("execute_code_stream", {{"code", "sudo x"}, {"workspaceId", "w"}}),
            Answer::rejected("SECURITY POLICY VIOLATION: Privilege escalation (matched: sudo\\b)"));
  // A negative timeout is refused rather than run.
  EXPECT_EQ(d.call("execute_code", {{"code", "1"}, {"workspaceId", "w"}, {"timeoutMs", -1}}).ok, false);

  const Answer write = d.call("write_file", {{"workspaceId", "default"}, {"filePath", "a.txt"}, {"content", "x"}});
  EXPECT_EQ(write, Answer::resolved(R"({"file_path":"a.txt","size_bytes":1,"success":true})"));
  // A path that climbs out of the workspace is refused before any file is read.
  EXPECT_EQ(d.call("read_file", {{"workspaceId", "default"}, {"filePath", "../a.txt"}}),
            Answer::rejected("Security: Path traversal blocked"));
  EXPECT_EQ(d.call("list_sessions"), Answer::resolved("[]"));
  const Answer info = d.call("get_runtime_info");
  ASSERT_TRUE(info.ok);
  // Only the start is fixed, because whether each runtime is available depends on the host.
  EXPECT_TRUE(info.text.starts_with(R"({"arch":"x86_64","platform":"linux","runtimes":[{"available":)")) << info.text;
}

}  // namespace
}  // namespace vyr
