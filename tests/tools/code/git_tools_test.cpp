// The git tools against real repositories made in temporary folders: libgit2 reads them, the real
// `git` program (or a stub that logs its calls) writes them. Every git child gets its own HOME, PATH
// and identity; libgit2's global, XDG and system configuration point at an empty folder.
#include "tools/code/git_tools.h"

#include <git2.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>

#include "tests/support/sigchld_ignored.h"
#include "tests/support/temp_dir.h"

namespace vyr::code {
namespace {

namespace fs = std::filesystem;
using test::write_file;
using test::read_file;

class GitToolsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    static test::TempDir empty_config;
    git_libgit2_init();
    for (const int level : {GIT_CONFIG_LEVEL_GLOBAL, GIT_CONFIG_LEVEL_XDG, GIT_CONFIG_LEVEL_SYSTEM})
      git_libgit2_opts(GIT_OPT_SET_SEARCH_PATH, level, empty_config.path().c_str());
  }

  void SetUp() override {
    fs::create_directories(home());
    fs::create_directories(repo());
    env_ = std::vector<std::string>{
        "PATH=/usr/bin:/bin",
        "HOME=" + home().string(),
        "XDG_CONFIG_HOME=" + home().string(),
        "GIT_CONFIG_NOSYSTEM=1",
        "GIT_AUTHOR_NAME=Ada Author",
        "GIT_AUTHOR_EMAIL=ada@example.com",
        "GIT_AUTHOR_DATE=2023-01-02T03:04:05+00:00",
        "GIT_COMMITTER_NAME=Carl Committer",
        "GIT_COMMITTER_EMAIL=carl@example.com",
        "GIT_COMMITTER_DATE=2024-05-01T12:20:30+02:00",
        "LANG=C",
    };
  }

  fs::path home() const { return dir_.path() / "home"; }
  fs::path repo() const { return dir_.path() / "repo"; }
  std::string repo_text() const { return repo().string(); }

  // Runs real git in folder and expects it to succeed.
  void git(std::vector<std::string> args, const fs::path& folder = {}) {
    const ProcessResult r = run_process({.program = "git", .args = std::move(args), .env = env_, .cwd = (folder.empty() ? repo() : folder).string()});
    ASSERT_TRUE(r.ran());
    ASSERT_EQ(r.status, 0) << r.err;
  }

  void init_repo() { git({"init", "-q", "-b", "main"}); }

  void commit_file(const std::string& name, const std::string& content, const std::string& message = "c") {
    write_file(repo() / name, content);
    git({"add", name});
    git({"commit", "-q", "--cleanup=verbatim", "-m", message});
  }

  // A commit on HEAD whose message bytes are exactly message, written as a raw object.
  void commit_raw_message(const std::string& message) {
    const auto out = [&](std::vector<std::string> args) {
      ProcessResult r = run_process({.program = "git", .args = std::move(args), .env = env_, .cwd = repo().string()});
      EXPECT_EQ(r.status, 0) << r.err;
      return r.out.substr(0, r.out.find('\n'));
    };
    const std::string object = "tree " + out({"rev-parse", "HEAD^{tree}"}) + "\nparent " + out({"rev-parse", "HEAD"}) +
                               "\nauthor A <a@x> 1700000000 +0000\ncommitter C <c@x> 1714558830 +0200\n\n" + message;
    write_file(dir_.path() / "commit.obj", object);
    const std::string id = out({"hash-object", "-t", "commit", "-w", (dir_.path() / "commit.obj").string()});
    git({"update-ref", "HEAD", id});
  }

  // A stub `git` that appends its arguments to a log and exits 0; the env's PATH finds only it.
  fs::path install_stub_git() {
    const fs::path bin = dir_.path() / "stubbin";
    write_file(bin / "git", "#!/bin/sh\necho \"$@\" >> \"" + (dir_.path() / "git.log").string() + "\"\n", true);
    env_ = std::vector<std::string>{"PATH=" + bin.string(), "HOME=" + home().string()};
    return dir_.path() / "git.log";
  }

  test::TempDir dir_;
  Environment env_;
};

const nlohmann::json* find_entry(const nlohmann::json& status, const std::string& file) {
  for (const auto& e : status["entries"])
    if (e["file"] == file) return &e;
  return nullptr;
}

bool ends_with(const std::string& s, const std::string& tail) {
  return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

TEST_F(GitToolsTest, FolderWithoutRepositoryIsRefusedByLibgit2ButGitFindsTheRepositoryAbove) {
  const std::string not_found = "; class=Repository (6); code=NotFound (-3)";
  auto plain = git_status_of_repo(home().string());
  ASSERT_FALSE(plain.ok());
  EXPECT_EQ(plain.error().message.rfind("Not a git repo: ", 0), 0u);
  EXPECT_TRUE(ends_with(plain.error().message, not_found)) << plain.error().message;

  init_repo();
  write_file(repo() / "sub" / "f.txt", "x\n");
  const std::string sub = (repo() / "sub").string();
  for (const auto& failure : {git_status_of_repo(sub).ok() ? std::string() : git_status_of_repo(sub).error().message,
                              git_log_of_repo(sub, std::nullopt).error().message,
                              git_branch_in_repo(sub, std::nullopt, std::nullopt, env_).error().message,
                              git_diff_of_repo(sub, std::nullopt, "-p", env_).error().message})
    EXPECT_TRUE(ends_with(failure, not_found)) << failure;

  auto added = git_add_in_repo(sub, {"f.txt"}, env_);
  ASSERT_TRUE(added.ok()) << added.error().message;
  EXPECT_EQ(added.value().dump(), R"({"count":1,"staged":["f.txt"]})");
  auto status = git_status_of_repo(repo_text());
  ASSERT_TRUE(status.ok());
  ASSERT_NE(find_entry(status.value(), "sub/f.txt"), nullptr);
  EXPECT_EQ((*find_entry(status.value(), "sub/f.txt"))["status"], "Status(INDEX_NEW)");
}

TEST_F(GitToolsTest, NulInRepositoryPathNeverReachesLibgit2) {
  auto r = git_status_of_repo(std::string("repo\0x", 6));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message, "Not a git repo: data contained a nul byte that could not be represented as a string");
}

TEST_F(GitToolsTest, StatusEntriesCoverIndexWorkingFolderIgnoredAndUntrackedFolders) {
  init_repo();
  commit_file(".gitignore", "build/\n");
  write_file(repo() / "staged.txt", "one\n");
  git({"add", "staged.txt"});
  write_file(repo() / "staged.txt", "two\n");
  write_file(repo() / "build" / "out.o", "obj");
  write_file(repo() / "newdir" / "f.txt", "new\n");
  write_file(repo() / "bad\xff.txt", "x\n");

  auto status = git_status_of_repo(repo_text());
  ASSERT_TRUE(status.ok()) << status.error().message;
  const nlohmann::json& s = status.value();
  EXPECT_EQ(s["branch"], "main");
  EXPECT_EQ(s["count"], s["entries"].size());
  struct Expect {
    const char* file;
    const char* status;
    bool staged;
  };
  for (const Expect& e : {Expect{"staged.txt", "Status(INDEX_NEW | WT_MODIFIED)", true},
                          Expect{"build/", "Status(IGNORED)", false},
                          Expect{"newdir/f.txt", "Status(WT_NEW)", false},
                          Expect{"unknown", "Status(WT_NEW)", false}}) {
    const nlohmann::json* entry = find_entry(s, e.file);
    ASSERT_NE(entry, nullptr) << e.file << " in " << s.dump();
    EXPECT_EQ((*entry)["status"], e.status) << e.file;
    EXPECT_EQ((*entry)["staged"], e.staged) << e.file;
    EXPECT_EQ(entry->dump().substr(0, 8), "{\"file\":");  // keys sorted
  }
}

TEST_F(GitToolsTest, TypeChangeInTheIndexIsNotStaged) {
  init_repo();
  commit_file("link", "plain file\n");
  fs::remove(repo() / "link");
  fs::create_symlink("target", repo() / "link");
  git({"add", "link"});
  auto status = git_status_of_repo(repo_text());
  ASSERT_TRUE(status.ok());
  const nlohmann::json* entry = find_entry(status.value(), "link");
  ASSERT_NE(entry, nullptr);
  EXPECT_EQ((*entry)["status"], "Status(INDEX_TYPECHANGE)");
  EXPECT_EQ((*entry)["staged"], false);
}

TEST(GitStatusText, MasksUnknownBitsAndKeepsTableOrder) {
  EXPECT_EQ(git_status_text(0), "Status(0x0)");
  EXPECT_EQ(git_status_text(0x1000), "Status(0x0)");
  EXPECT_EQ(git_status_text(0xC000), "Status(IGNORED | CONFLICTED)");
  EXPECT_EQ(git_status_text(0x102), "Status(INDEX_MODIFIED | WT_MODIFIED)");
}

TEST_F(GitToolsTest, UnbornRepositoryHasNoBranchNoHistoryAndNoBranches) {
  init_repo();
  auto status = git_status_of_repo(repo_text());
  ASSERT_TRUE(status.ok());
  EXPECT_TRUE(status.value()["branch"].is_null());
  for (const std::optional<std::uint64_t> n : {std::optional<std::uint64_t>(), std::optional<std::uint64_t>(0)}) {
    auto log = git_log_of_repo(repo_text(), n);
    ASSERT_FALSE(log.ok());
    EXPECT_TRUE(ends_with(log.error().message, "; class=Reference (4)")) << log.error().message;
  }
  auto list = git_branch_in_repo(repo_text(), std::string("list"), std::nullopt, env_);
  ASSERT_TRUE(list.ok());
  EXPECT_EQ(list.value().dump(), R"({"branches":[],"current":""})");
}

TEST_F(GitToolsTest, LogTakesCommitterTimeInUtcAndTheFirstLineOfValidMessages) {
  init_repo();
  commit_file("a.txt", "1\n", "Add parser\r\ndetails");
  commit_raw_message("ok\n\xff");  // git itself would re-encode the stray byte
  commit_file("a.txt", "3\n", "third");
  auto log = git_log_of_repo(repo_text(), std::nullopt);
  ASSERT_TRUE(log.ok()) << log.error().message;
  const auto& list = log.value();
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[0]["message"], "third");
  EXPECT_EQ(list[1]["message"], "");
  EXPECT_EQ(list[2]["message"], "Add parser");
  const std::string first = list[0].dump();
  EXPECT_EQ(first.find("{\"hash\":"), 0u);  // record order: hash, message, author, timestamp
  EXPECT_LT(first.find("\"message\""), first.find("\"author\""));
  EXPECT_LT(first.find("\"author\""), first.find("\"timestamp\""));
  EXPECT_EQ(list[0]["hash"].get<std::string>().size(), 8u);
  EXPECT_EQ(list[0]["author"], "Ada Author");
  EXPECT_EQ(list[0]["timestamp"], "2024-05-01T10:20:30+00:00");

  EXPECT_EQ(git_log_of_repo(repo_text(), 0).value().size(), 0u);
  EXPECT_EQ(git_log_of_repo(repo_text(), 2).value().size(), 2u);
}

TEST_F(GitToolsTest, LogCapsAtFifty) {
  init_repo();
  std::string stream;  // 52 commits in one git fast-import run
  for (int i = 0; i < 52; ++i) {
    const std::string message = "c" + std::to_string(i);
    stream += "commit refs/heads/main\ncommitter C <c@x> " + std::to_string(1700000000 + i) + " +0000\ndata " +
              std::to_string(message.size()) + "\n" + message + "\n";
  }
  ProcessSpec spec;
  spec.program = "/usr/bin/git";
  spec.args = {"fast-import", "--quiet"};
  spec.input = stream;
  spec.env = env_;
  spec.cwd = repo_text();
  ASSERT_EQ(run_process(spec).status, 0);
  EXPECT_EQ(git_log_of_repo(repo_text(), 500).value().size(), 50u);
  EXPECT_EQ(git_log_of_repo(repo_text(), std::nullopt).value().size(), 10u);
}

TEST(GitDiffShape, TruncatesOnCharacterBoundaries) {
  EXPECT_EQ(shape_diff_text(""), "(no changes)");
  const std::string exact(10000, 'a');
  EXPECT_EQ(shape_diff_text(exact), exact);
  EXPECT_EQ(shape_diff_text(exact + "b"), exact + "\n... (truncated)");
  // A 3-byte character over byte 10000 (bytes 9999..10001) is cut before it.
  const std::string straddle = std::string(9999, 'a') + "\u20AC" + "tail";
  EXPECT_EQ(shape_diff_text(straddle), std::string(9999, 'a') + "\n... (truncated)");
}

TEST_F(GitToolsTest, DiffRefusesOptionLikePathsBeforeAnyChildAndFailsWithGitsText) {
  init_repo();
  commit_file("a.txt", "one\n");
  EXPECT_EQ(git_diff_of_repo(repo_text(), std::nullopt, std::nullopt, env_).value(), "(no changes)");
  write_file(repo() / "a.txt", "two\n");
  auto diff = git_diff_of_repo(repo_text(), std::nullopt, std::string("a.txt"), env_);
  ASSERT_TRUE(diff.ok());
  EXPECT_NE(diff.value().find("-one\n+two\n"), std::string::npos) << diff.value();
  EXPECT_EQ(git_diff_of_repo(repo_text(), true, std::string("a.txt"), env_).value(), "(no changes)");

  auto empty = git_diff_of_repo(repo_text(), std::nullopt, std::string(""), env_);
  ASSERT_FALSE(empty.ok());
  EXPECT_NE(empty.error().message.find("fatal:"), std::string::npos) << empty.error().message;

  const fs::path log = install_stub_git();
  auto refused = git_diff_of_repo(repo_text(), true, std::string("-p"), env_);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message, "Invalid file_path: cannot start with '-'");
  EXPECT_FALSE(fs::exists(log));
  ASSERT_TRUE(git_diff_of_repo(repo_text(), true, std::string("src/a.txt"), env_).ok());
  EXPECT_EQ(read_file(log), "diff --staged -- src/a.txt\n");
}

TEST_F(GitToolsTest, BranchActionsCheckNamesAndRunGit) {
  init_repo();
  commit_file("a.txt", "one\n");
  const std::optional<std::string> none;
  EXPECT_EQ(git_branch_in_repo(repo_text(), std::string("create"), none, env_).error().message, "branch_name required");
  EXPECT_EQ(git_branch_in_repo(repo_text(), std::string("Switch"), std::string("x1"), env_).error().message,
            "Unknown action: Switch");
  for (const char* bad : {"a", "ab\n", "-rf", "a b"})
    EXPECT_EQ(git_branch_in_repo(repo_text(), std::string("create"), std::string(bad), env_).error().message,
              "Invalid git identifier: " + std::string(bad));

  auto created = git_branch_in_repo(repo_text(), std::string("create"), std::string("feature/x-1.2"), env_);
  ASSERT_TRUE(created.ok()) << created.error().message;
  EXPECT_EQ(created.value().dump(), R"({"created":"feature/x-1.2"})");
  auto again = git_branch_in_repo(repo_text(), std::string("create"), std::string("feature/x-1.2"), env_);
  ASSERT_FALSE(again.ok());
  EXPECT_NE(again.error().message.find("fatal: a branch named 'feature/x-1.2' already exists"), std::string::npos);

  auto switched = git_branch_in_repo(repo_text(), std::string("switch"), std::string("main"), env_);
  ASSERT_TRUE(switched.ok()) << switched.error().message;
  EXPECT_EQ(switched.value().dump(), R"({"switched":"main"})");
  for (const char* action : {"list", "current"}) {
    auto list = git_branch_in_repo(repo_text(), std::string(action), none, env_);
    ASSERT_TRUE(list.ok());
    EXPECT_EQ(list.value().dump(),
              R"({"branches":[{"current":false,"name":"feature/x-1.2"},{"current":true,"name":"main"}],"current":"main"})");
  }
}

TEST_F(GitToolsTest, SwitchToANameThatIsOnlyADirtyFileFailsAndKeepsTheFile) {
  init_repo();
  commit_file("feat", "committed\n");
  write_file(repo() / "feat", "uncommitted work\n");
  auto r = git_branch_in_repo(repo_text(), std::string("switch"), std::string("feat"), env_);
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().message.find("fatal: invalid reference: feat"), std::string::npos) << r.error().message;
  EXPECT_EQ(read_file(repo() / "feat"), "uncommitted work\n");
}

TEST_F(GitToolsTest, DetachedHeadIsNamedHeadAndHasNoCurrentBranch) {
  init_repo();
  commit_file("a.txt", "1\n");
  git({"checkout", "-q", "--detach"});
  EXPECT_EQ(git_status_of_repo(repo_text()).value()["branch"], "HEAD");
  EXPECT_EQ(git_branch_in_repo(repo_text(), std::nullopt, std::nullopt, env_).value()["current"], "");
}

TEST_F(GitToolsTest, AddChecksEveryFileFirstAndPassesGitsFailureOn) {
  init_repo();
  EXPECT_EQ(git_add_in_repo(repo_text(), {}, env_).error().message, "No files specified");
  const fs::path log = install_stub_git();
  EXPECT_EQ(git_add_in_repo(repo_text(), {"a.txt", "--all"}, env_).error().message, "Invalid file path: '--all'");
  EXPECT_EQ(git_add_in_repo(repo_text(), {""}, env_).error().message, "Invalid file path: ''");
  EXPECT_FALSE(fs::exists(log));
  SetUp();
  auto missing = git_add_in_repo(repo_text(), {"nope.txt"}, env_);
  ASSERT_FALSE(missing.ok());
  EXPECT_NE(missing.error().message.find("fatal: pathspec 'nope.txt' did not match any files"), std::string::npos);
}

TEST_F(GitToolsTest, CommitRefusesBlankMessagesByUnicodeWhiteSpace) {
  init_repo();
  write_file(repo() / "a.txt", "1\n");
  git({"add", "a.txt"});
  for (const char* blank : {"   ", "\u3000", "\n\t"})
    EXPECT_EQ(git_commit_in_repo(repo_text(), blank, env_).error().message, "Commit message required");
  auto done = git_commit_in_repo(repo_text(), "\u200B", env_);
  ASSERT_TRUE(done.ok()) << done.error().message;
  EXPECT_EQ(done.value().dump(), "{\"message\":\"\u200B\",\"success\":true}");
  auto nothing = git_commit_in_repo(repo_text(), "again", env_);
  ASSERT_FALSE(nothing.ok());
  EXPECT_EQ(nothing.error().message.rfind("Commit failed: ", 0), 0u);
}

TEST_F(GitToolsTest, GitThatCannotStartIsAStartFailure) {
  init_repo();
  env_ = std::vector<std::string>{"PATH=" + (dir_.path() / "nothing").string()};
  auto r = git_add_in_repo(repo_text(), {"a.txt"}, env_);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message, "No such file or directory (os error 2)");
}

// A git run whose end cannot be learnt (SIGCHLD ignored: the system reaps it) is answered as a git
// that could not start, both by the shared runner and by commit.
TEST_F(GitToolsTest, GitThatCannotBeWaitedForIsAFailure) {
  init_repo();
  write_file(repo() / "a.txt", "1\n");
  const auto message = [](const auto& r) { return r.ok() ? std::string("done") : r.error().message; };
  const std::pair<const char*, std::function<std::string()>> cases[] = {
      {"add", [&] { return message(git_add_in_repo(repo_text(), {"a.txt"}, env_)); }},
      {"commit", [&] { return message(git_commit_in_repo(repo_text(), "c", env_)); }},
  };
  for (const auto& [what, call] : cases) {
    EXPECT_EQ(test::run_with_sigchld_ignored(call), "No child processes (os error 10)") << what;
  }
}

TEST(GitIdentifier, WholeNameMustMatch) {
  EXPECT_TRUE(check_git_identifier("ab").ok());
  EXPECT_TRUE(check_git_identifier("feature/x-1.2").ok());
  EXPECT_EQ(check_git_identifier("ab\n").error(), "Invalid git identifier: ab\n");
  EXPECT_EQ(check_git_identifier("_ab").error(), "Invalid git identifier: _ab");
}

}  // namespace
}  // namespace vyr::code
