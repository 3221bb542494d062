// The goal loop's tool executor called as the loop calls it: real workspace files, the real code
// runner (python3), real terminal records, stub `docker` and `npm` first on PATH (the Oracle and
// browser tools over their fakes: connector_tools_test.cpp).
#include "agents/agent_tools.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "app/app_state.h"
#include "platform/process.h"
#include "tests/agents/agents_fixture.h"
#include "tests/support/forked_body.h"
#include "tools/workspace/terminal.h"

namespace vyr {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// True only when prefix sits at position 0, because rfind starting at 0 can match nowhere else.
bool starts_with(const std::string& s, const std::string& prefix) { return s.rfind(prefix, 0) == 0; }

TEST(AgentTools, UnknownNamesAreErrors) {
  test::AgentsDesktop desktop;
  // Tool names are matched exactly. A case change, a leading space and the empty name each fall
  // through to the unknown-tool error, and "done" is not a tool here.
  for (const char* name : {"Read_File", "done", "DONE", " read_file", ""}) {
    EXPECT_EQ(desktop.tool(name), std::string("ERROR: Unknown tool: ") + name);
  }
}

TEST(AgentTools, ReadFile) {
  test::AgentsDesktop desktop;
  test::write_file(desktop.workspace() / "a.txt", "");
  test::write_file(desktop.workspace() / "two.txt", "x\ny");
  test::write_file(desktop.workspace() / "bad.txt", "ok \xFF");
  // The pipe has no writer, so a tool that opened it for a blocking read would stall the test
  // instead of answering.
  ASSERT_EQ(::mkfifo((desktop.workspace() / "fifo").c_str(), 0600), 0);
  struct Case {
    json params;
    std::string expected;
  };
  // An absent or mistyped filePath acts as the empty path, which names the workspace folder
  // itself. An empty workspaceId is treated as traversal. For the counts, "x\ny" is two lines and
  // three bytes.
  const Case cases[] = {
      {json::object(), "ERROR: Path is a directory: "},
      {{{"filePath", "a.txt"}}, "File: a.txt (0 lines, 0 bytes)\n\n"},
      {{{"filePath", "two.txt"}}, "File: two.txt (2 lines, 3 bytes)\n\nx\ny"},
      {{{"filePath", "bad.txt"}}, "ERROR: Failed to read file: stream did not contain valid UTF-8"},
      {{{"filePath", "fifo"}}, "ERROR: Failed to read file: Invalid argument (os error 22)"},  // at once, no wait
      {{{"filePath", "missing.txt"}}, "ERROR: File not found: missing.txt"},
      {{{"filePath", "../x"}}, "ERROR: Security: Path traversal blocked"},
      {{{"filePath", "a.txt"}, {"workspaceId", ""}}, "ERROR: Security: Path traversal blocked"},
      {{{"filePath", 5}}, "ERROR: Path is a directory: "},  // a mistyped parameter is absent
  };
  for (const Case& c : cases) EXPECT_EQ(desktop.tool("read_file", c.params), c.expected) << c.params;
}

TEST(AgentTools, WriteFileMakesParentsAndReportsTheSizeOnDisk) {
  test::AgentsDesktop desktop;
  // The size is the bytes written, including the trailing newline: "x\ny\n" is four bytes. The
  // missing folder n is created first.
  EXPECT_EQ(desktop.tool("write_file", {{"filePath", "n/a.txt"}, {"content", "x\ny\n"}}), "File written: n/a.txt (4 bytes)");
  EXPECT_EQ(test::read_file(desktop.workspace() / "n" / "a.txt"), "x\ny\n");
  // Without content the file is written empty, and a different workspaceId gets its own workspace
  // folder.
  EXPECT_EQ(desktop.tool("write_file", {{"filePath", "n/a.txt"}, {"workspaceId", "w2"}}), "File written: n/a.txt (0 bytes)");
  EXPECT_TRUE(fs::exists(desktop.workspace("w2") / "n" / "a.txt"));
  // f is a plain file, so making f a parent folder fails, and the error names that step.
  test::write_file(desktop.workspace() / "f", "file");
  EXPECT_PRED2(starts_with, desktop.tool("write_file", {{"filePath", "f/x.txt"}, {"content", "x"}}),
               "ERROR: Failed to create parent dirs: ");
}

TEST(AgentTools, WriteFileRefusesContentThatIsNotText) {
  test::AgentsDesktop desktop;
  const fs::path file = desktop.workspace() / "package.json";
  test::write_file(file, "{}\n");
  // Objects, arrays, numbers and booleans are all refused without touching the existing file. The
  // result carries success false as well as the error text.
  for (const json& content : {json{{"name", "app"}}, json::array({"a"}), json(5), json(true)}) {
    const AgentToolResult written = desktop.run("write_file", {{"filePath", "package.json"}, {"content", content}});
    EXPECT_EQ(written.text, "ERROR: content must be text") << content;
    EXPECT_FALSE(written.success);
    EXPECT_EQ(test::read_file(file), "{}\n") << content;
  }
  // A refused write to a new path creates nothing.
  EXPECT_EQ(desktop.tool("write_file", {{"filePath", "new.json"}, {"content", {{"a", 1}}}}), "ERROR: content must be text");
  EXPECT_FALSE(fs::exists(desktop.workspace() / "new.json"));
  // Null and absence are the empty text.
  EXPECT_EQ(desktop.tool("write_file", {{"filePath", "package.json"}, {"content", nullptr}}),
            "File written: package.json (0 bytes)");
  EXPECT_EQ(test::read_file(file), "");
}

TEST(AgentTools, ListFilesOneLevel) {
  test::AgentsDesktop desktop;
  const fs::path ws = desktop.workspace();
  // The default directory is ".", and an empty workspace gets the empty notice rather than an
  // empty listing.
  EXPECT_EQ(desktop.tool("list_files"), "Directory is empty: .");
  EXPECT_EQ(desktop.tool("list_files", {{"directory", "missing"}}), "Directory not found: missing");
  // An empty directory string still names the workspace root, and the notice repeats it as given.
  EXPECT_EQ(desktop.tool("list_files", {{"directory", ""}}), "Directory is empty: ");
  test::write_file(ws / "sub" / "deep.txt", "12345");
  test::write_file(ws / "f.txt", "abc");
  // This name is not valid UTF-8, to show that listing does not fail on it.
  test::write_file(ws / "bad\xFF", "");
  // to_sub points at a folder and dangling points at nothing. The listing below shows the first as
  // [DIR] and the second as a file whose size is the length of its target text, seven bytes.
  fs::create_symlink("sub", ws / "to_sub");
  fs::create_symlink("nowhere", ws / "dangling");
  // Listing a regular file or a FIFO as a directory is an error, not an empty listing.
  EXPECT_PRED2(starts_with, desktop.tool("list_files", {{"directory", "f.txt"}}), "ERROR: Failed to list files: ");
  ASSERT_EQ(::mkfifo((ws / "sub" / "fifo").c_str(), 0600), 0);
  EXPECT_PRED2(starts_with, desktop.tool("list_files", {{"directory", "sub/fifo"}}), "ERROR: Failed to list files: ");

  // A numeric directory counts as absent, so this lists the workspace root.
  const std::string listing = desktop.tool("list_files", {{"directory", 7}});
  // Folders report 0 bytes. Each line is searched for rather than compared in order, so this test
  // fixes no listing order.
  for (const std::string line : {"[DIR] sub (0 bytes)\n", "[FILE] f.txt (3 bytes)\n", "[FILE] bad\xEF\xBF\xBD (0 bytes)\n",
                                 "[DIR] to_sub (0 bytes)\n", "[FILE] dangling (7 bytes)\n"}) {
    EXPECT_NE(listing.find(line), std::string::npos) << line << " in\n" << listing;
  }
  EXPECT_EQ(std::count(listing.begin(), listing.end(), '\n'), 5);  // one level: deep.txt is not listed
  const std::string sub = desktop.tool("list_files", {{"directory", "sub"}});
  EXPECT_NE(sub.find("[FILE] deep.txt (5 bytes)\n"), std::string::npos) << sub;
  // Inside sub, the FIFO is listed as a zero-byte file.
  EXPECT_NE(sub.find("[FILE] fifo (0 bytes)\n"), std::string::npos) << sub;
}

// A folder that can be read but not searched lists its names, each a file of 0 bytes (its entries'
// metadata takes search permission). Run as a user whom permissions bind (root is not bound), in a
// process of one thread: a bare state, no desktop.
TEST(AgentTools, ListFilesOfAFolderThatCanBeReadButNotSearched) {
  // This uses a bare state over a temp folder. The tool runs inside an unprivileged body whose
  // answer comes back as text.
  test::TempDir dir;
  StartedState started = make_app_state(dir.path() / "workspaces", AppConfig{}, AiBrainConfig{});
  const fs::path ws = dir.path() / "workspaces" / "default";
  test::write_file(ws / "full" / "a.txt", "abc");
  fs::create_directories(ws / "full" / "sub");
  fs::create_directories(ws / "empty");
  // The parent folders stay searchable so that the unprivileged user can reach the workspace.
  for (const fs::path& p : {dir.path(), dir.path() / "workspaces", ws}) fs::permissions(p, fs::perms(0755));
  const fs::perms read_only = fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read;
  fs::permissions(ws / "full", read_only);
  fs::permissions(ws / "empty", read_only);
  const std::string seen = test::run_unprivileged([&] {
    json answers = json::array();
    for (const char* folder : {"empty", "full"}) {
      // Each call gets fresh, empty connectors. Both answers are packed into one JSON array
      // because the body returns a single string.
      answers.push_back(run_agent_tool("list_files", {{"directory", folder}}, started.state, AgentConnectors{}).text);
    }
    return answers.dump();
  });
  fs::permissions(ws / "full", fs::perms(0755));  // removable again by a user that is not root
  fs::permissions(ws / "empty", fs::perms(0755));
  // This is checked before parsing so that a failure in the unprivileged run shows its raw text
  // instead of a parse exception.
  ASSERT_TRUE(json::accept(seen)) << seen;
  const json answers = json::parse(seen);
  EXPECT_EQ(answers[0], "Directory is empty: empty");
  const std::string listing = answers[1];
  for (const std::string line : {"[FILE] a.txt (0 bytes)\n", "[FILE] sub (0 bytes)\n"}) {
    EXPECT_NE(listing.find(line), std::string::npos) << line << " in\n" << listing;
  }
  // Two lines: the file and the sub folder, with nothing deeper.
  EXPECT_EQ(std::count(listing.begin(), listing.end(), '\n'), 2) << listing;
}

TEST(AgentTools, DeleteFile) {
  test::AgentsDesktop desktop;
  const fs::path ws = desktop.workspace();
  test::write_file(ws / "d" / "x.txt", "x");
  test::write_file(ws / "f.txt", "f");
  // Missing and empty paths are refused before any filesystem step, so f.txt is still there
  // afterwards.
  EXPECT_EQ(desktop.tool("delete_file"), "ERROR: File path is required");
  EXPECT_EQ(desktop.tool("delete_file", {{"filePath", ""}}), "ERROR: File path is required");
  EXPECT_TRUE(fs::exists(ws / "f.txt"));
  EXPECT_EQ(desktop.tool("delete_file", {{"filePath", "nope"}}), "ERROR: File not found: nope");
  EXPECT_EQ(desktop.tool("delete_file", {{"filePath", "f.txt"}}), "File deleted: f.txt");
  // Folders are removed with their contents, and "." removes the workspace folder itself.
  EXPECT_EQ(desktop.tool("delete_file", {{"filePath", "d"}}), "Directory deleted: d");
  EXPECT_FALSE(fs::exists(ws / "d"));
  EXPECT_EQ(desktop.tool("delete_file", {{"filePath", "."}}), "Directory deleted: .");
  EXPECT_FALSE(fs::exists(ws));
}

TEST(AgentTools, EveryFileToolFailsWhenTheWorkspacesRootIsAFile) {
  test::TempDir dir;
  test::write_file(dir.path() / "root", "not a folder");
  // The workspaces root given to the desktop is a regular file, so every path under it fails.
  test::AgentsDesktop desktop({}, dir.path() / "root");
  const json file = {{"filePath", "a.txt"}, {"content", "x"}};
  for (const char* tool : {"read_file", "write_file", "list_files", "delete_file"}) {
    EXPECT_PRED2(starts_with, desktop.tool(tool, file), "ERROR: ") << tool;
  }
}

TEST(AgentTools, ExecuteCodeRunsPythonUnderItsTimeOut) {
  test::AgentsDesktop desktop;
  const std::string out = desktop.tool("execute_code", {{"code", "print('hi')"}, {"language", "python"}});
  // The answer is the status, the run time in milliseconds, then stdout with its own newline
  // followed by a blank line.
  EXPECT_TRUE(test::full_match(R"(Status: success \(\d+ms\)\nstdout:\nhi\n\n)", out)) << out;
  // A time-out that is no count is absent: the runner's default lets the sleep finish.
  for (const json& timeout : {json(2.5), json(-5)}) {
    const std::string slept = desktop.tool(
        "execute_code", {{"code", "import time\ntime.sleep(0.3)\nprint('ok')"}, {"language", "python"}, {"timeoutMs", timeout}});
    EXPECT_PRED2(starts_with, slept, "Status: success (") << timeout;
  }
  // 100 ms against a 60 s sleep: the runner kills the process and adds its own timeout note and
  // the killing signal to stderr.
  const std::string killed = desktop.tool(
      "execute_code", {{"code", "import time\ntime.sleep(60)"}, {"language", "python"}, {"timeoutMs", 100}});
  EXPECT_PRED2(starts_with, killed, "Status: timeout (");
  EXPECT_TRUE(killed.ends_with("stderr:\nExecution timed out\nsignal: SIGKILL\n")) << killed;
  // The bash code is refused by the policy check before anything runs.
  EXPECT_PRED2(starts_with, desktop.tool("execute_code", {{"code", "rm -rf /"}, {"language", "bash"}}),
               "ERROR: SECURITY POLICY VIOLATION: Recursive root deletion");
}

TEST(AgentTools, GitCommitNeedsAMessageThatIsNotBlank) {
  test::AgentsDesktop desktop;
  // Each of these messages is refused before the repository path is looked at; otherwise
  // /nonexistent would give a different error.
  for (const char* message : {"   ", "\xE3\x80\x80", ""}) {
    EXPECT_EQ(desktop.tool("git_commit", {{"message", message}, {"repoPath", "/nonexistent"}}),
              "ERROR: Commit message is required");
  }
  // The temp folder exists but is no repository, which gives the not-a-repo error.
  EXPECT_PRED2(starts_with, desktop.tool("git_status", {{"repoPath", desktop.dir.path().string()}}),
               "ERROR: Not a git repo: ");
  const fs::path repo = desktop.dir.path() / "repo";
  fs::create_directories(repo);
  ASSERT_EQ(run_process({.program = "git", .args = {"init", "-q", repo.string()}}).status, 0);
  // A fresh repository has nothing to diff, and a staged flag given as text causes no error.
  EXPECT_EQ(desktop.tool("git_diff", {{"repoPath", repo.string()}, {"staged", "yes"}}), "(no changes)");
}

TEST(AgentTools, TerminalToolsRecordSessionsAndWriteNothing) {
  test::AgentsDesktop desktop;
  struct Case {
    json params;
    std::string command;
  };
  // Only lower-case python and node map to interactive commands. Any other text is used as the
  // command itself, a mistyped type falls back to bash, and an explicit command wins over the
  // type.
  const Case cases[] = {
      {{{"sessionType", "python"}}, "python3 -i"}, {{{"sessionType", "node"}}, "node -i"},
      {{{"sessionType", "Python"}}, "Python"},     {json::object(), "bash"},
      {{{"sessionType", "python"}, {"command", "ipython"}}, "ipython"}, {{{"sessionType", 3}}, "bash"},
  };
  std::vector<std::string> ids;
  for (const Case& c : cases) {
    const std::string out = desktop.tool("terminal_start", c.params);
    // The type echoed back follows the same rule: text is kept as given, and anything else becomes
    // bash.
    const std::string type = c.params.contains("sessionType") && c.params["sessionType"].is_string()
                                 ? c.params["sessionType"].get<std::string>()
                                 : "bash";
    std::vector<std::string> m;
    ASSERT_TRUE(test::full_match("Terminal session started: (term_[0-9a-f]{8}) \\(type: " + type + "\\)", out, &m)) << out;
    ids.push_back(m[1]);
    desktop.state().sessions->with([&](const SessionMap& sessions) {
      const TerminalSession& s = *sessions.at(ids.back());
      EXPECT_EQ(s.command, c.command);
      EXPECT_EQ(s.session_type, type);
      EXPECT_TRUE(s.is_alive);
      // Starting only records the session: none of pid, output_buffer, master or writer is set.
      EXPECT_FALSE(s.pid || s.output_buffer || s.master || s.writer);
      EXPECT_GT(s.started_at, 0u);
    });
  }
  // No limit applies: all six are kept, and the Terminal tab can still open its own.
  EXPECT_EQ(desktop.state().sessions->with([](const SessionMap& s) { return s.size(); }), 6u);
  // A session started through the terminal service directly still succeeds with six agent sessions
  // present, so there is no cap on the count.
  EXPECT_TRUE(start_session(desktop.state(), "shell", "no-such-program-xyz").ok());
  EXPECT_EQ(desktop.tool("terminal_send", {{"sessionId", ids[0]}, {"input", "print(1)"}}),
            "Sent input to session " + ids[0] + ": print(1) (Note: full PTY I/O not yet wired; this is a placeholder)");
  // An unknown id and a dead session give different errors. Marking ids[1] dead by hand is enough
  // for the tool to refuse it.
  EXPECT_EQ(desktop.tool("terminal_send", {{"sessionId", "term_x"}}), "ERROR: Session term_x not found");
  desktop.state().sessions->with([&](SessionMap& s) { s.at(ids[1])->is_alive = false; });
  EXPECT_EQ(desktop.tool("terminal_send", {{"sessionId", ids[1]}}), "ERROR: Session " + ids[1] + " is not alive");
}

// Stub `docker` and `npm` first on PATH.
class StubPrograms : public ::testing::Test {
 protected:
  std::string calls() const { return stubs_.calls(); }
  // stubs_ puts fake docker and npm ahead on PATH for each test. calls() returns the arguments
  // they received, one call per line.
  test::StubPrograms stubs_;
};

TEST_F(StubPrograms, DockerKeepsOnlyTheStringsOfItsCommand) {
  test::AgentsDesktop desktop;
  // The image is checked first, so a command alone is refused.
  EXPECT_EQ(desktop.tool("docker_execute", {{"command", {"ls"}}}), "ERROR: Docker image is required");
  // Items of the command that are not strings are dropped, so ls, 5, -la runs as ls -la, as the
  // recorded call shows.
  const std::string out = desktop.tool("docker_execute", {{"image", "alpine"}, {"command", {"ls", 5, "-la"}}});
  const json result = json::parse(out);  // compact JSON of the run, a success here
  EXPECT_EQ(result["stdout"], "container-out\n");
  EXPECT_EQ(result["success"], true);
  // The answer is exactly the compact dump of its own parse.
  EXPECT_EQ(out, result.dump());
  EXPECT_TRUE(calls().ends_with(" alpine ls -la\n")) << calls();
  // An image name with a space is refused before docker runs.
  EXPECT_EQ(desktop.tool("docker_execute", {{"image", "bad image"}}), "ERROR: Invalid Docker image name");
}

TEST_F(StubPrograms, InstallPackage) {
  test::AgentsDesktop desktop;
  // Package entries that are not text are dropped first, so {1, 2} leaves none and fails before
  // the manager is checked. yarn with a real package then fails on the manager.
  EXPECT_EQ(desktop.tool("install_package", {{"manager", "yarn"}, {"packages", {1, 2}}}), "ERROR: No packages specified");
  EXPECT_EQ(desktop.tool("install_package", {{"manager", "yarn"}, {"packages", {"x"}}}), "ERROR: Unknown package manager: yarn");
  EXPECT_EQ(desktop.tool("install_package", {{"manager", "npm"}, {"packages", {"left-pad", 3}}}),
            "Installed packages via npm: [\"left-pad\"]\nstdout: added 1 package\n");
  // npm runs with audit and fund off, and -- comes before the names, so a package name cannot be
  // read as an option.
  EXPECT_EQ(calls(), "install --no-audit --no-fund -- left-pad\n");
}

TEST(ListForm, QuotesEachTextWithTheUnicodeRule) {
  // An empty list is bare brackets. Items are quoted and separated by a comma and a space.
  EXPECT_EQ(list_form({}), "[]");
  EXPECT_EQ(list_form({"a", "b"}), R"(["a", "b"])");
  EXPECT_EQ(list_form({"\"", "\\", "\n", std::string(1, '\0'), "\x07", "\x7f", "\xC2\xA0", "\xC3\xA9", "e\xCC\x81", "'"}),
            R"(["\"", "\\", "\n", "\0", "\u{7}", "\u{7f}", "\u{a0}", )" "\"\xC3\xA9\", " R"("e\u{301}", "'"])");
}

}  // namespace
}  // namespace vyr
