// Saving a workspace file never loses it: the path holds the old content whole or the new content
// whole, whatever fails part way; what a write refused before it still refuses; files that cannot be
// replaced by a rename are written in place; and the orderly end settles the writes in flight.
#include "tools/workspace/workspace_fs.h"

#include <algorithm>
#include <atomic>
#include <csignal>
#include <filesystem>
#include <functional>
#include <iostream>
#include <sched.h>
#include <stdexcept>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/forked_body.h"
#include "tests/support/temp_dir.h"
#include "tools/workspace/tool_text.h"

namespace vyr::workspace {
namespace {

namespace fs = std::filesystem;

// The old content every case starts from: 12,000 bytes.
std::string old_content() {
  std::string text;
  for (int i = 0; text.size() < 12000; ++i) text += "old line " + std::to_string(i) + "\n";
  text.resize(12000);
  return text;
}

// What path holds: "old" (the old content whole), else its size and first bytes.
std::string held(const fs::path& path) {
  const std::string now = test::read_file(path);
  return now == old_content() ? "old" : std::to_string(now.size()) + " bytes: " + now.substr(0, 20);
}

// The names in folder other than those kept, sorted and joined by spaces; "" when there are none.
std::string others_in(const fs::path& folder, const std::vector<std::string>& kept) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(folder)) {
    const std::string name = e.path().filename().string();
    if (std::find(kept.begin(), kept.end(), name) == kept.end()) names.push_back(name);
  }
  std::sort(names.begin(), names.end());
  std::string out;
  for (const auto& n : names) out += (out.empty() ? "" : " ") + n;
  return out;
}

ino_t inode_of(const fs::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

mode_t mode_of(const fs::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

// Makes path (and what is in it) belong to the user the forked bodies run as, when that is another.
void hand_to_body_user(const fs::path& path) {
  if (::geteuid() != 0) return;
  for (const auto& e : fs::recursive_directory_iterator(path)) ::lchown(e.path().c_str(), 65534, 65534);
  ::lchown(path.c_str(), 65534, 65534);
}

// A workspace folder "ws" holding the file "f" with the old content.
class Save : public ::testing::Test {
 protected:
  Save() {
    fs::permissions(base_.path(), fs::perms(0755));
    test::write_file(ws() / "f", old_content());
  }
  fs::path ws() const { return base_.path() / "ws"; }

  test::TempDir base_;
};

// Each case as an ordinary user (whom file permissions bind): the write's errno, what the path then
// holds, whether it is still the same file (written in place) and its mode, and what else the folder
// holds afterwards.
TEST_F(Save, EachKindOfTargetIsSavedWholeOrRefusedAsBefore) {
  struct Case {
    const char* name;
    std::function<void(const fs::path& ws)> prepare;  // as the test's user; then ws goes to the body's
    const char* target;
    int error;
    bool holds_new;
    bool same_file;  // the file itself kept (written in place, or not at all)
    mode_t mode;
    std::string others;  // what else the folder holds afterwards
  };
  const std::string kNew = "new content\n";
  const std::string held_new = std::to_string(kNew.size()) + " bytes: " + kNew;
  const Case cases[] = {
      {"a file replaced whole", [](const fs::path&) {}, "f", 0, true, false, 0644, ""},
      {"a file of mode 0600 keeps it", [](const fs::path& ws) { fs::permissions(ws / "f", fs::perms(0600)); },
       "f", 0, true, false, 0600, ""},
      {"a file of mode 0751 keeps it", [](const fs::path& ws) { fs::permissions(ws / "f", fs::perms(0751)); },
       "f", 0, true, false, 0751, ""},
      {"a read-only file is refused", [](const fs::path& ws) { fs::permissions(ws / "f", fs::perms(0444)); },
       "f", EACCES, false, true, 0444, ""},
      {"a file of two links is written in place, both see it",
       [](const fs::path& ws) { fs::create_hard_link(ws / "f", ws / "g"); }, "f", 0, true, true, 0644, "g"},
      {"a new file appears whole", [](const fs::path&) {}, "n", 0, true, false, 0644, "f"},
      {"a link is refused", [](const fs::path& ws) { fs::create_symlink("f", ws / "l"); }, "l", ELOOP, false, true,
       0644, "f"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const test::TempDir base;
    fs::permissions(base.path(), fs::perms(0755));
    const fs::path ws = base.path() / "ws";
    test::write_file(ws / "f", old_content());
    fs::permissions(ws / "f", fs::perms(0644));
    c.prepare(ws);
    hand_to_body_user(ws);
    const ino_t before = inode_of(ws / c.target);
    const std::string written = test::run_unprivileged([&] {
      ::umask(022);
      const WorkspaceFolder folder = WorkspaceFolder::open(fs::canonical(ws).string());
      const WorkspaceWrite w = write_workspace_file(folder, c.target, kNew, true);
      return std::to_string(w.error) + " " + std::to_string(w.size);
    });
    EXPECT_EQ(written, std::to_string(c.error) + " " + std::to_string(c.error ? 0 : kNew.size()));
    EXPECT_EQ(held(ws / c.target), c.holds_new ? held_new : "old");
    if (before != 0) {
      EXPECT_EQ(inode_of(ws / c.target) == before, c.same_file);
    }
    EXPECT_EQ(mode_of(ws / c.target), c.mode);
    EXPECT_EQ(others_in(ws, {c.target}), c.others);
    if (c.others == "g") {
      EXPECT_EQ(test::read_file(ws / "g"), kNew);
    }
  }
}

// A folder that will not let the user replace a file the user may write: no temporary file can be
// made beside it (a folder not writable), or it cannot be renamed over the file (a folder with the
// sticky bit, the file another user's). The file is written in place, as before; nothing is left.
TEST_F(Save, AWritableFileInAFolderThatWillNotLetItBeReplacedIsWrittenInPlace) {
  const bool root = ::geteuid() == 0;  // else the user's own folder, made read-only
  struct Case {
    const char* name;
    mode_t folder_mode;
    bool needs_root;  // a file of another user
  };
  const Case cases[] = {
      {"a folder not writable", root ? mode_t{0755} : mode_t{0555}, false},
      {"a sticky folder, the file another user's", 01777, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.needs_root && !root) continue;
    test::write_file(ws() / "f", old_content());
    fs::permissions(ws() / "f", fs::perms(0666));
    ASSERT_EQ(::chmod(ws().c_str(), c.folder_mode), 0);
    const ino_t before = inode_of(ws() / "f");
    const std::string written = test::run_unprivileged([&] {
      const WorkspaceFolder folder = WorkspaceFolder::open(fs::canonical(ws()).string());
      const WorkspaceWrite w = write_workspace_file(folder, "f", "new\n", false);
      return std::to_string(w.error) + " " + std::to_string(w.size);
    });
    ASSERT_EQ(::chmod(ws().c_str(), 0755), 0);
    EXPECT_EQ(written, "0 4");
    EXPECT_EQ(held(ws() / "f"), "4 bytes: new\n");
    EXPECT_EQ(inode_of(ws() / "f"), before);
    EXPECT_EQ(others_in(ws(), {"f"}), "");
  }
}

// Where the system allows it (as root), the file written keeps its owner and group.
TEST_F(Save, AnotherUsersFileKeepsItsOwner) {
  if (::geteuid() != 0) GTEST_SKIP() << "only root gives a file to another user";
  ASSERT_EQ(::chown((ws() / "f").c_str(), 65534, 65534), 0);
  const WorkspaceFolder folder = WorkspaceFolder::open(fs::canonical(ws()).string());
  ASSERT_EQ(write_workspace_file(folder, "f", "new\n", false).error, 0);
  struct stat st {};
  ASSERT_EQ(::stat((ws() / "f").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 65534u);
  EXPECT_EQ(st.st_gid, 65534u);
  EXPECT_EQ(held(ws() / "f"), "4 bytes: new\n");
}

// A write that fails part way, over the file "f" and as a new file "n", in a forked copy prepared
// so: the error's text; "f" holds its old content whole, "n" is not there at all; nothing else is
// left in the folder.
TEST_F(Save, AWriteThatFailsPartWayLeavesTheOldFileWhole) {
  struct Case {
    const char* name;
    std::function<void(const fs::path& ws)> prepare;  // in the copy, before the writes
    int error;
  };
  const Case cases[] = {
      {"past the file-size limit",
       [](const fs::path&) {
         std::signal(SIGXFSZ, SIG_IGN);
         const rlimit limit{1 << 20, 1 << 20};
         if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) throw std::runtime_error("setrlimit");
       },
       EFBIG},
      {"on a full file system",
       [](const fs::path& ws) {
         if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
             ::mount("tmpfs", ws.c_str(), "tmpfs", 0, "size=1m,mode=0755") != 0) {
           throw std::runtime_error("no mount namespace for a small file system");
         }
         test::write_file(ws / "f", old_content());
       },
       ENOSPC},
  };
  const std::string big(4 << 20, 'x');
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string seen = test::run_forked([&] { c.prepare(ws()); }, [&] {
      const WorkspaceFolder folder = WorkspaceFolder::open(fs::canonical(ws()).string());
      std::string out;
      for (const char* target : {"f", "n"}) {
        const WorkspaceWrite w = write_workspace_file(folder, target, big, true);
        out += std::string(target) + ": " + (w.error ? os_error_text(w.error) : "written") + "; ";
      }
      out += "f " + std::string(test::read_file(ws() / "f") == old_content() ? "whole" : "changed");
      out += fs::exists(ws() / "n") ? ", n there" : ", n missing";
      out += "; others: " + others_in(ws(), {"f"});
      return out;
    });
    if (seen.starts_with("forked body threw: no mount namespace")) {
      std::cout << "skipped: " << seen << "\n";
      continue;
    }
    const std::string text = os_error_text(c.error);
    EXPECT_EQ(seen, "f: " + text + "; n: " + text + "; f whole, n missing; others: ");
  }
  EXPECT_EQ(held(ws() / "f"), "old");
}

// Writes `size` bytes over "f" on a thread; answers once its temporary file is seen in the folder,
// then settle_writes_in_flight(deadline), and afterwards (the write finished) "<settled> <errno>
// <f: old|new|other> <others>". "missed" when the write finished before its temporary file was seen.
std::string settle_during_a_write(const fs::path& ws, std::size_t size, std::chrono::seconds wait) {
  const WorkspaceFolder folder = WorkspaceFolder::open(fs::canonical(ws).string());
  const std::string content(size, 'n');
  std::atomic<bool> done{false};
  WorkspaceWrite w;
  std::thread writer([&] {
    w = write_workspace_file(folder, "f", content, false);
    done = true;
  });
  bool seen = false;
  while (!seen && !done) seen = !others_in(ws, {"f"}).empty();
  if (!seen) {
    writer.join();
    return "missed";
  }
  const std::size_t settled = settle_writes_in_flight(std::chrono::steady_clock::now() + wait);
  const std::string others_now = others_in(ws, {"f"});
  if (wait.count() == 0 && settled == 0) {  // it had finished all the same
    writer.join();
    return "missed";
  }
  writer.join();
  const std::string now = test::read_file(ws / "f");
  return std::to_string(settled) + " " + std::to_string(w.error) + " " +
         (now == old_content() ? "old" : now == content ? "new" : "other") + " [" + others_now + "][" +
         others_in(ws, {"f"}) + "]";
}

// The orderly end abandons a write still going at its deadline: its temporary file is removed at
// once, and the target keeps its old content even once the write has finished; a write that
// finishes within the deadline is waited for. A write that finished before it was seen in flight
// is tried again (each try in a copy of its own: after the settle no write starts).
TEST_F(Save, TheEndAbandonsAWriteStillGoingAndWaitsForOneThatEnds) {
  struct Case {
    const char* name;
    std::chrono::seconds wait;
    std::string expected;
  };
  const Case cases[] = {
      {"deadline now", std::chrono::seconds(0), "1 " + std::to_string(ECANCELED) + " old [][]"},
      {"deadline far", std::chrono::seconds(120), "0 0 new [][]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string seen = "missed";
    for (int attempt = 0; attempt < 5 && seen == "missed"; ++attempt) {
      if (attempt > 0) std::cout << "the write finished before the end came; tried again\n";
      test::write_file(ws() / "f", old_content());
      seen = test::run_forked([] {}, [&] { return settle_during_a_write(ws(), std::size_t{256} << 20, c.wait); });
    }
    EXPECT_EQ(seen, c.expected);
  }
}

// With nothing in flight the end answers at once; after it, no write starts (nothing is made).
TEST_F(Save, TheEndWithNoWriteInFlightAnswersAtOnceAndNoWriteStartsAfter) {
  const std::string seen = test::run_forked([] {}, [&] {
    const auto settled = settle_writes_in_flight(std::chrono::steady_clock::now() + std::chrono::hours(1));
    const WorkspaceFolder folder = WorkspaceFolder::open(fs::canonical(ws()).string());
    const int over = write_workspace_file(folder, "f", "new", false).error;
    const int made = write_workspace_file(folder, "n", "new", true).error;
    return std::to_string(settled) + " " + std::to_string(over) + " " + std::to_string(made) + " " +
           others_in(ws(), {"f"});
  });
  const std::string cancelled = std::to_string(ECANCELED);
  EXPECT_EQ(seen, "0 " + cancelled + " " + cancelled + " ");
  EXPECT_EQ(held(ws() / "f"), "old");
}

}  // namespace
}  // namespace vyr::workspace
