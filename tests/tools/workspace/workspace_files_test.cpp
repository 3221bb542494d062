// Workspace files on a real file system: the resolver's containment and the five commands.
#include "tools/workspace/workspace_files.h"

#include <chrono>
#include <filesystem>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "app/app_state.h"
#include "base/text.h"
#include "tests/support/forked_body.h"
#include "tests/support/temp_dir.h"
#include "tools/workspace/tool_text.h"

namespace vyr::workspace {
namespace {

namespace fs = std::filesystem;

class WorkspaceTest : public ::testing::Test {
 protected:
  WorkspaceTest() : started_(make_app_state(base_.path() / "workspaces", AppConfig{}, AiBrainConfig{})) {}

  fs::path root() const { return base_.path() / "workspaces"; }
  fs::path ws() const { return root() / "default"; }
  AppState& state() { return started_.state; }

  // The answer as JSON, or the error text as a JSON string.
  template <class R>
  static nlohmann::json answer(R&& r) {
    if (r.ok()) return nlohmann::json::parse(command_result_detail::to_json_text(r.value()));
    return r.error().message;
  }
  nlohmann::json read(const std::string& p) { return answer(read_file(state(), "default", p)); }
  nlohmann::json write(const std::string& p, const std::string& c) {
    return answer(write_file(state(), "default", p, c));
  }
  nlohmann::json list(std::optional<std::string> d, bool rec) {
    return answer(list_files(state(), "default", d, rec));
  }

  test::TempDir base_;
  StartedState started_;
};

TEST_F(WorkspaceTest, ResolverRefusesEveryEscape) {
  fs::create_directories(ws());
  fs::create_directories(root() / "default2");
  fs::create_directories(base_.path() / "outside");
  fs::create_directory_symlink(base_.path() / "outside", ws() / "out");
  fs::create_symlink(base_.path() / "outside" / "new", ws() / "evil");
  fs::create_symlink("missing/../../outside/x", ws() / "climb");
  fs::create_symlink("missing/../out/f", ws() / "climb2");  // a link after a ".." out of a missing folder
  fs::create_symlink("sub/new.txt", ws() / "l");
  fs::create_symlink("loop", ws() / "loop");
  const std::string blocked = kTraversalBlocked;
  struct Case {
    std::string id, path;
    bool refused;
  };
  const Case cases[] = {
      {"", "a", true},
      {".", "a", true},
      {"..", "a", true},
      {"a/b", "a", true},
      {"a\\b", "a", true},
      {"default", "../x", true},
      {"default", "a/../b", true},
      {"default", "a\\..\\b", true},
      {"default", (base_.path() / "outside" / "f").string(), true},
      {"default", (root() / "default2" / "f").string(), true},
      {"default", "out/f", true},
      {"default", "evil", true},
      {"default", "climb", true},
      {"default", "climb2", true},
      {"default", "..b", false},
      {"default", "a..", false},
      {"default", ".", false},
      {"default", (ws() / "x.txt").string(), false},
      {"default", "l", false},
      {"default", "loop/x", false},
      {"default", "sub\\b.txt", false},
  };
  for (const auto& c : cases) {
    const auto r = resolve_workspace_path(root(), c.id, c.path);
    if (c.refused) {
      EXPECT_EQ(r.ok() ? "accepted" : r.error(), blocked) << c.id << " " << c.path;
    } else {
      EXPECT_TRUE(r.ok()) << c.id << " " << c.path;
    }
  }
  const std::string real_ws = fs::canonical(ws()).string();
  EXPECT_EQ(resolve_workspace_path(root(), "default", "l").value().string(), real_ws + "/sub/new.txt");
  EXPECT_EQ(resolve_workspace_path(root(), "default", "sub\\b.txt").value().string(), real_ws + "/sub/b.txt");
  EXPECT_EQ(resolve_workspace_path(root(), "default", ".").value().string(), real_ws);
  EXPECT_EQ(resolve_workspace_path(root(), std::string("a\0b", 3), "x").error(), "Invalid argument (os error 22)");
}

TEST_F(WorkspaceTest, TheOpenerOpensTheFolderOfAPathAndNothingForARefusal) {
  fs::create_directories(ws() / "sub");
  const WorkspaceTarget target = open_workspace_target(root(), "default", "sub/new.txt");
  ASSERT_TRUE(target.ok());
  EXPECT_EQ(target.folder.error(), 0);
  EXPECT_EQ(target.folder.path(), fs::canonical(ws()).string());
  EXPECT_EQ(target.where.beneath, "sub/new.txt");

  const WorkspaceTarget refused = open_workspace_target(root(), "default", "../x");
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(resolution_error_text(refused.where), kTraversalBlocked);
  EXPECT_NE(refused.folder.error(), 0);
}

TEST_F(WorkspaceTest, WriteReadAndNotFoundTexts) {
  EXPECT_EQ(write("notes/new.txt", "héllo\n"), (nlohmann::json{{"file_path", "notes/new.txt"}, {"size_bytes", 7}, {"success", true}}));
  EXPECT_EQ(read("notes/new.txt"),
            (nlohmann::json{{"content", "héllo\n"}, {"file_path", "notes/new.txt"}, {"size_bytes", 7}, {"total_lines", 1}}));
  EXPECT_EQ(read("missing.txt"), "File not found: missing.txt");
  EXPECT_EQ(read("notes"), "Path is a directory");
  EXPECT_EQ(read(std::string("a\0b", 3)), std::string("File not found: a\0b", 19));
  fs::create_symlink("loop", ws() / "loop");
  EXPECT_EQ(read("loop"), "File not found: loop");
  EXPECT_EQ(write("loop", "x"), "Too many levels of symbolic links (os error 40)");
  EXPECT_EQ(answer(delete_file(state(), "default", "missing.txt")), "File not found: missing.txt");
  test::write_file(ws() / "bad.txt", "\xff\xfe");
  EXPECT_EQ(read("bad.txt"), "stream did not contain valid UTF-8");
}

// Each text is written over the one before: a shorter one must leave nothing of the longer behind.
TEST_F(WorkspaceTest, RewritesAndLineCounts) {
  const std::pair<std::string, int> cases[] = {{"a\nb\nc\n", 3}, {"a\nb\nc", 3}, {"\n", 1}, {"", 0},
                                               {"a\r\nb\r\n", 2}, {"abc\n", 1}, {"x", 1}};
  for (const auto& [text, lines] : cases) {
    write("t.txt", text);
    const nlohmann::json r = read("t.txt");
    EXPECT_EQ(r["content"], text) << text;
    EXPECT_EQ(r["size_bytes"], text.size()) << text;
    EXPECT_EQ(r["total_lines"], lines) << text;
  }
}

// read_file writes its answer's text itself: it must be the text the library writes for the same
// object, whatever the file holds.
TEST_F(WorkspaceTest, TheReadAnswerIsTheLibrarysTextOfTheObject) {
  const std::string contents[] = {"", "plain\n", std::string("\"quoted\" \\ back\b\f\n\r\t \x01\x1f\x7f \0 end", 28),
                                  "\u00e9\u65e5\U0001F600 \u2028 </script>"};
  for (const std::string& content : contents) {
    write("d/t \"x\".txt", content);
    const auto r = read_file(state(), "default", "d/t \"x\".txt");
    ASSERT_TRUE(r.ok()) << r.error().message;
    const nlohmann::json object = {{"content", content}, {"file_path", "d/t \"x\".txt"}, {"size_bytes", content.size()},
                                   {"total_lines", r.value().total_lines}};
    EXPECT_EQ(command_result_detail::to_json_text(r.value()), object.dump()) << debug_quote(content);
  }
}

TEST_F(WorkspaceTest, FifoFailsAtOnce) {
  fs::create_directories(ws());
  ASSERT_EQ(::mkfifo((ws() / "pipe").c_str(), 0600), 0);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(write("pipe", "x"), "No such device or address (os error 6)");
  EXPECT_EQ(read("pipe"), "Invalid argument (os error 22)");
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
}

TEST_F(WorkspaceTest, FileBeyondTheReadLimitIsRefusedUnread) {
  write("big.txt", "");
  fs::resize_file(ws() / "big.txt", kWorkspaceReadMaxBytes + 1);  // sparse: nothing is written
  EXPECT_EQ(read("big.txt"), "File too large (os error 27)");
  fs::resize_file(ws() / "big.txt", 3);
  EXPECT_EQ(read("big.txt")["size_bytes"], 3);
}

TEST_F(WorkspaceTest, FlatAndRecursiveListings) {
  write("a.txt", "aa");
  write("sub/b.txt", "bbb");
  auto flat = list(std::nullopt, false);
  EXPECT_EQ(flat["count"], 2);
  auto rec = list(std::nullopt, true);
  ASSERT_EQ(rec["count"], 4);
  EXPECT_EQ(rec["files"][0]["relative_path"], "");
  EXPECT_EQ(rec["files"][0]["name"], "default");
  EXPECT_EQ(rec["files"][0]["is_directory"], true);
  bool deep = false;
  for (const auto& f : rec["files"]) deep = deep || (f["relative_path"] == "sub/b.txt" && f["size"] == 3);
  EXPECT_TRUE(deep);
  EXPECT_EQ(list("nowhere", false), (nlohmann::json{{"count", 0}, {"files", nlohmann::json::array()}}));
  EXPECT_EQ(list("a.txt", false), "Not a directory (os error 20)");
  auto file_alone = list("a.txt", true);
  ASSERT_EQ(file_alone["count"], 1);
  EXPECT_EQ(file_alone["files"][0]["name"], "a.txt");

  // A link to a folder counts as a folder in the flat listing, as a link in the recursive one.
  fs::create_directory_symlink("sub", ws() / "linked");
  const auto flat_linked = list(std::nullopt, false);
  for (const auto& f : flat_linked["files"]) {
    if (f["name"] == "linked") {
      EXPECT_EQ(f["is_directory"], true);
    }
  }
  const auto rec_linked = list(std::nullopt, true);
  for (const auto& f : rec_linked["files"]) {
    if (f["name"] == "linked") {
      EXPECT_EQ(f["is_directory"], false);
    }
    EXPECT_NE(f["relative_path"], "linked/b.txt");
  }
}

TEST_F(WorkspaceTest, DepthLimitAndDanglingLinks) {
  std::string deep;
  for (int level = 1; level <= 11; ++level) {
    deep += "d" + std::to_string(level) + "/";
    write(deep + "f.txt", "x");
  }
  auto rec = list(std::nullopt, true);
  bool has10 = false, has11 = false;
  for (const auto& f : rec["files"]) {
    const std::string rel = f["relative_path"];
    has10 = has10 || rel == "d1/d2/d3/d4/d5/d6/d7/d8/d9/f.txt";
    has11 = has11 || rel == "d1/d2/d3/d4/d5/d6/d7/d8/d9/d10/f.txt";
  }
  EXPECT_TRUE(has10);
  EXPECT_FALSE(has11);
  EXPECT_EQ(answer(get_workspace_stats(state(), "default"))["file_count"], 9);

  fs::create_symlink("gone", ws() / "dangling");
  EXPECT_EQ(list(std::nullopt, false), "No such file or directory (os error 2)");
  EXPECT_EQ(list(std::nullopt, true), "No such file or directory (os error 2)");
  auto stats = answer(get_workspace_stats(state(), "default"));
  EXPECT_EQ(stats["file_count"], 9);
  EXPECT_EQ(stats["total_size_bytes"], 9);
}

TEST_F(WorkspaceTest, NonUtf8NamesAreDecodedLossily) {
  fs::create_directories(ws());
  test::write_file(ws() / "caf\xe9.txt", "x");
  auto flat = list(std::nullopt, false);
  ASSERT_EQ(flat["count"], 1);
  EXPECT_EQ(flat["files"][0]["name"], "caf\uFFFD.txt");
}

// Read permission alone lets a folder be listed: its names, but not its entries' metadata (that
// takes search permission). So an empty such folder lists as empty, and a full one fails on its
// first entry, flat or recursive. Run as a user whom permissions bind (root is not bound).
TEST_F(WorkspaceTest, AFolderThatCanBeReadButNotSearchedListsItsNamesOnly) {
  write("open/a.txt", "aa");
  write("full/b.txt", "b");
  fs::create_directories(ws() / "empty");
  for (const fs::path& p : {base_.path(), root(), ws(), ws() / "open"}) fs::permissions(p, fs::perms(0755));
  const fs::perms read_only = fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read;
  fs::permissions(ws() / "empty", read_only);
  fs::permissions(ws() / "full", read_only);
  const std::string seen = test::run_unprivileged([this] {
    return nlohmann::json::array({list("open", false), list("empty", false), list("empty", true), list("full", false),
                                  list("full", true)})
        .dump();
  });
  fs::permissions(ws() / "full", fs::perms(0755));  // removable again by a user that is not root
  fs::permissions(ws() / "empty", fs::perms(0755));
  ASSERT_TRUE(nlohmann::json::accept(seen)) << seen;
  const nlohmann::json answers = nlohmann::json::parse(seen);
  EXPECT_EQ(answers[0]["count"], 1) << "a searchable folder, as before";
  EXPECT_EQ(answers[1], (nlohmann::json{{"count", 0}, {"files", nlohmann::json::array()}}));
  ASSERT_EQ(answers[2]["count"], 1) << answers[2];
  EXPECT_EQ(answers[2]["files"][0]["name"], "empty");
  EXPECT_EQ(answers[3], "Permission denied (os error 13)");
  EXPECT_EQ(answers[4], "Permission denied (os error 13)");
}

TEST_F(WorkspaceTest, DeleteAndStats) {
  EXPECT_EQ(answer(get_workspace_stats(state(), "never")),
            (nlohmann::json{{"file_count", 0}, {"total_size_bytes", 0}, {"workspace_id", "never"}}));
  EXPECT_FALSE(fs::exists(root() / "never"));
  EXPECT_EQ(answer(get_workspace_stats(state(), "..")), kTraversalBlocked);
  EXPECT_EQ(answer(get_workspace_stats(state(), std::string("a\0b", 3)))["file_count"], 0);
  write("a.txt", "aa");
  write("sub/b.txt", "bbb");
  EXPECT_EQ(answer(delete_file(state(), "default", "sub")), (nlohmann::json{{"deleted", "sub"}, {"success", true}}));
  EXPECT_FALSE(fs::exists(ws() / "sub"));
  EXPECT_EQ(answer(delete_file(state(), "default", "."))["success"], true);
  EXPECT_FALSE(fs::exists(ws()));
  EXPECT_EQ(list(std::nullopt, false)["count"], 0);
  EXPECT_TRUE(fs::is_directory(ws()));
}

}  // namespace
}  // namespace vyr::workspace
