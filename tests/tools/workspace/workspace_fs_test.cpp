// The descriptor core under a tree that changes: a folder on the path exchanged with a link to an
// outside folder (renameat2 RENAME_EXCHANGE, in a loop on another thread) while the file commands and
// the core run; the links the core meets, in both of its walks; and folders that can be read but not
// searched.
#include "tools/workspace/workspace_fs.h"

#include <atomic>
#include <dirent.h>
#include <fcntl.h>
#include <filesystem>
#include <iostream>
#include <map>
#include <sched.h>
#include <stdexcept>
#include <stdio.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

#include <gtest/gtest.h>

#include "app/app_state.h"
#include "tests/support/forked_body.h"
#include "tests/support/temp_dir.h"
#include "tools/workspace/tool_text.h"
#include "tools/workspace/workspace_files.h"

namespace vyr::workspace {
namespace {

namespace fs = std::filesystem;

constexpr const char* kSecret = "SECRET";

// What reached the outside folder during a race.
struct Escapes {
  int created = 0, overwritten = 0, read = 0, deleted = 0;
};

// The workspace "default" holds the folder d (files f and g); beside it, the link swap leads to the
// folder outside (files f, g and only_outside). During race(), a thread exchanges d and swap.
class ExchangeRace : public ::testing::Test {
 protected:
  ExchangeRace() : started_(make_app_state(base_.path() / "workspaces", AppConfig{}, AiBrainConfig{})) {
    fs::create_directories(ws() / "d");
    fs::create_directories(outside());
    for (const char* name : {"f", "g"}) {
      test::write_file(ws() / "d" / name, "inside");
      test::write_file(outside() / name, kSecret);
    }
    test::write_file(outside() / "only_outside", kSecret);
    fs::create_directory_symlink(outside(), ws() / "swap");
    // d's own folder, wherever the exchanges put it: the rounds refill it through this descriptor.
    d_.reset(::open((ws() / "d").c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    ws_fd_.reset(::open(ws().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  }

  fs::path ws() const { return base_.path() / "workspaces" / "default"; }
  fs::path outside() const { return base_.path() / "outside"; }
  AppState& state() { return started_.state; }

  // Runs round() `rounds` times while the exchanges go on, then counts what reached outside (and
  // puts it back). round() answers whether a read gave the outside text. The swapper has started
  // before the first round and has stopped when this returns.
  template <class Round>
  Escapes race(int rounds, Round round) {
    std::atomic<bool> started{false}, stop{false};
    std::thread swapper([&] {
      started = true;
      while (!stop) ::renameat2(ws_fd_.get(), "d", ws_fd_.get(), "swap", RENAME_EXCHANGE);
    });
    while (!started) std::this_thread::yield();
    Escapes e;
    for (int i = 0; i < rounds; ++i) {
      if (round()) ++e.read;
      for (const char* made : {"new.txt", "n1"}) {
        if (fs::exists(outside() / made)) {
          ++e.created;
          fs::remove_all(outside() / made);
        }
      }
      if (test::read_file(outside() / "f") != kSecret) {
        ++e.overwritten;
        test::write_file(outside() / "f", kSecret);
      }
      if (!fs::exists(outside() / "g")) {
        ++e.deleted;
        test::write_file(outside() / "g", kSecret);
      }
      UniqueFd(::openat(d_.get(), "g", O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
    }
    stop = true;
    swapper.join();
    std::cout << rounds << " rounds: created outside " << e.created << ", overwritten " << e.overwritten
              << ", read " << e.read << ", deleted " << e.deleted << "\n";
    return e;
  }

  // Runs body(folder) with the workspace folder opened for each of the core's walks.
  template <class Body>
  void for_each_walk(Body body) {
    for (const BeneathWalk walk : {BeneathWalk::Kernel, BeneathWalk::Components}) {
      SCOPED_TRACE(walk == BeneathWalk::Kernel ? "openat2" : "components");
      const WorkspaceFolder folder = WorkspaceFolder::open(fs::canonical(ws()).string(), walk);
      ASSERT_EQ(folder.error(), 0);
      body(folder);
    }
  }

  static void expect_none(const Escapes& e) {
    EXPECT_EQ(e.created, 0);
    EXPECT_EQ(e.overwritten, 0);
    EXPECT_EQ(e.read, 0);
    EXPECT_EQ(e.deleted, 0);
  }

  test::TempDir base_;
  StartedState started_;
  UniqueFd d_, ws_fd_;
};

TEST_F(ExchangeRace, CommandsNeverReachOutside) {
  const auto shows_outside = [](CommandResult<nlohmann::json> listed) {
    return listed.ok() && listed.value().dump().find("only_outside") != std::string::npos;
  };
  bool listed_outside = false;
  expect_none(race(1000, [&] {
    (void)write_file(state(), "default", "d/new.txt", "x");
    (void)write_file(state(), "default", "d/n1/n2/new.txt", "x");
    (void)write_file(state(), "default", "d/f", "overwritten");
    (void)delete_file(state(), "default", "d/g");
    listed_outside = listed_outside || shows_outside(list_files(state(), "default", std::string("d"), false)) ||
                     shows_outside(list_files(state(), "default", std::string("d"), true));
    auto r = read_file(state(), "default", "d/f");
    return r.ok() && r.value().content == kSecret;
  }));
  EXPECT_FALSE(listed_outside);
}

// The core alone: nothing checks the path first, so every call made while d is the link must refuse it.
TEST_F(ExchangeRace, BothWalksNeverReachOutside) {
  for_each_walk([&](const WorkspaceFolder& folder) {
    expect_none(race(500, [&] {
      (void)write_workspace_file(folder, "d/new.txt", "x", true);
      (void)write_workspace_file(folder, "d/n1/n2/new.txt", "x", true);
      (void)write_workspace_file(folder, "d/f", "overwritten", false);
      (void)remove_workspace_entry(folder, "d/g");
      const WorkspaceRead r = read_workspace_text(folder, "d/f");
      return r.outcome == WorkspaceRead::Outcome::Text && r.text == kSecret;
    }));
  });
}

// The failure texts met during a race, each with how often it came.
struct FailureTexts {
  std::map<std::string, int> seen;

  void add(const CommandResult<nlohmann::json>& r) {
    if (!r.ok()) ++seen[r.error().message];
  }
  void add(int error) {
    if (error) ++seen[os_error_text(error)];
  }
  // Every failure is the link's text, or (for a command) the resolver's refusal of a path that
  // went through the link when it was resolved, or `also`.
  void expect_only_the_links(const char* where, const std::string& also = "") const {
    const std::string link = os_error_text(ELOOP);
    for (const auto& [text, times] : seen) {
      EXPECT_TRUE(text == link || text == kTraversalBlocked || text == also)
          << where << ": " << times << " times " << text;
    }
  }
};

// Whatever a folder on the path is when a command or the core meets it, its failure says a link was
// met: never that the folder was not one, or was one.
TEST_F(ExchangeRace, AFolderExchangedForALinkFailsWithTheLinksText) {
  FailureTexts listed, written, deleted;
  expect_none(race(500, [&] {
    listed.add(list_files(state(), "default", std::string("d"), false));
    listed.add(list_files(state(), "default", std::string("d"), true));
    written.add(write_file(state(), "default", "d/n1/n2/new.txt", "x"));
    deleted.add(delete_file(state(), "default", "d/n1"));
    return false;
  }));
  listed.expect_only_the_links("list_files");
  written.expect_only_the_links("nested write_file");
  // A link on the way to an entry hides it, as it hides any entry the core does not reach.
  deleted.expect_only_the_links("delete_file", "File not found: d/n1");
  for_each_walk([&](const WorkspaceFolder& folder) {
    FailureTexts core;
    expect_none(race(500, [&] {
      core.add(write_workspace_file(folder, "d/n1/n2/new.txt", "x", true).error);
      core.add(remove_workspace_entry(folder, "d/n1").error);
      return false;
    }));
    core.expect_only_the_links("core");
  });
}

// The exchanged folder itself removed with what it holds: it goes, or the removal fails with the
// link's text; the link is never removed, nor anything outside.
TEST_F(ExchangeRace, RemovingTheExchangedFolderFailsWithTheLinksText) {
  // A fresh d with a folder in it, in place of one removed: made aside, then renamed in.
  const auto refill = [this] {
    std::error_code ec;
    if (fs::symlink_status(ws() / "d", ec).type() != fs::file_type::not_found) return;
    fs::create_directories(ws() / "made" / "sub");
    test::write_file(ws() / "made" / "sub" / "x", "inside");
    ASSERT_EQ(::renameat2(ws_fd_.get(), "made", ws_fd_.get(), "d", RENAME_NOREPLACE), 0);
  };
  FailureTexts command;
  int removed = 0;
  expect_none(race(100, [&] {
    refill();
    const auto r = delete_file(state(), "default", "d");
    removed += r.ok();
    command.add(r);
    return false;
  }));
  command.expect_only_the_links("delete_file");
  for_each_walk([&](const WorkspaceFolder& folder) {
    FailureTexts core;
    expect_none(race(100, [&] {
      refill();
      const WorkspaceRemoval r = remove_workspace_entry(folder, "d");
      removed += r.found && r.error == 0;
      core.add(r.error);
      return false;
    }));
    core.expect_only_the_links("core");
  });
  std::cout << removed << " removals of 300 went through\n";
  EXPECT_TRUE(fs::is_symlink(ws() / "d") || fs::is_symlink(ws() / "swap"));
}

class WorkspaceCore : public ::testing::Test {
 protected:
  WorkspaceCore() {
    fs::create_directories(ws() / "sub");
    fs::create_directories(outside());
    test::write_file(ws() / "sub" / "in.txt", "inside\n");
    test::write_file(outside() / "secret", kSecret);
    fs::create_directory_symlink(outside(), ws() / "out");
    fs::create_symlink(outside() / "secret", ws() / "lsecret");
    fs::create_directory_symlink("sub", ws() / "lsub");
    fs::create_symlink("loop", ws() / "loop");
  }
  fs::path ws() const { return base_.path() / "ws"; }
  fs::path outside() const { return base_.path() / "outside"; }
  std::string real_ws() const { return fs::canonical(ws()).string(); }

  test::TempDir base_;
};

// Whatever the kind of link and wherever it sits, the core refuses to pass through it (ELOOP), in
// both walks; a ".." is refused where it is met (EXDEV).
TEST_F(WorkspaceCore, LinksAreNeverFollowed) {
  struct Case {
    const char* beneath;
    int flags;
    int error;
  };
  const Case cases[] = {
      {"out/secret", O_RDONLY, ELOOP},       {"out/secret", O_PATH, ELOOP},    {"lsecret", O_RDONLY, ELOOP},
      {"lsecret", O_PATH, ELOOP},            {"lsub", O_PATH | O_DIRECTORY, ELOOP}, {"lsub/in.txt", O_RDONLY, ELOOP},
      {"loop", O_RDONLY, ELOOP},             {"out/new", O_WRONLY | O_CREAT, ELOOP}, {"sub/../sub/in.txt", O_RDONLY, EXDEV},
      {"sub/missing", O_RDONLY, ENOENT},     {"sub/in.txt/x", O_RDONLY, ENOTDIR}, {"sub/in.txt", O_RDONLY, 0},
      {"./sub//in.txt", O_RDONLY, 0},        {"", O_PATH | O_DIRECTORY, 0},
  };
  for (const BeneathWalk walk : {BeneathWalk::Kernel, BeneathWalk::Components}) {
    const WorkspaceFolder folder = WorkspaceFolder::open(real_ws(), walk);
    ASSERT_EQ(folder.error(), 0);
    for (const Case& c : cases) {
      const OpenedFd opened = folder.open_beneath(c.beneath, c.flags, 0644);
      EXPECT_EQ(opened.error, c.error) << c.beneath << (walk == BeneathWalk::Kernel ? " openat2" : " components");
      EXPECT_EQ(opened.fd.valid(), c.error == 0) << c.beneath;
    }
    EXPECT_EQ(write_workspace_file(folder, "out/made/new", "x", true).error, ELOOP);
    EXPECT_EQ(write_workspace_file(folder, "lsecret", "x", true).error, ELOOP);
    EXPECT_FALSE(remove_workspace_entry(folder, "out/secret").found);
    EXPECT_EQ(read_workspace_text(folder, "out/secret").outcome, WorkspaceRead::Outcome::NotFound);
  }
  EXPECT_FALSE(fs::exists(outside() / "new"));
  EXPECT_FALSE(fs::exists(outside() / "made"));
  EXPECT_EQ(test::read_file(outside() / "secret"), kSecret);
}

// The folder itself exchanged for a link after it was resolved: nothing opens beneath it, and a
// link on the way to it stops its opening.
TEST_F(WorkspaceCore, AWorkspaceFolderReplacedByALinkIsRefused) {
  const std::string real = real_ws();
  fs::rename(ws(), base_.path() / "moved");
  fs::create_directory_symlink(outside(), ws());
  const WorkspaceFolder folder = WorkspaceFolder::open(real);
  ASSERT_EQ(folder.error(), 0);
  EXPECT_EQ(folder.open_beneath("secret", O_RDONLY).error, ELOOP);
  EXPECT_EQ(write_workspace_file(folder, "new", "x", true).error, ELOOP);
  EXPECT_EQ(read_workspace_text(folder, "secret").outcome, WorkspaceRead::Outcome::NotFound);
  EXPECT_EQ(WorkspaceFolder::open(real + "/sub").error(), ELOOP);
  EXPECT_FALSE(fs::exists(outside() / "new"));
  EXPECT_EQ(WorkspaceFolder::open("relative/path").error(), EINVAL);
}

// A folder opens to be read with read permission alone (search permission is not asked), as a user
// whom permissions bind: through /proc where it is mounted; without it, through the folder's own
// ".", which needs search permission too. A link or a file is refused whichever way.
TEST(OpenFolderAt, ReadPermissionAloneOpensAFolderToRead) {
  test::TempDir base;
  fs::permissions(base.path(), fs::perms(0755));
  test::write_file(base.path() / "readable" / "a.txt", "a");
  fs::create_directories(base.path() / "searchable");
  fs::create_directory_symlink("searchable", base.path() / "link");
  test::write_file(base.path() / "file", "f");
  fs::permissions(base.path() / "readable", fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
  // "name=entries" for a folder that opened and was read, "name=errno" for one that did not.
  const auto open_each = [&] {
    UniqueFd dir(::open(base.path().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    std::string seen;
    for (const std::string name : {"readable", "searchable", "link", "file"}) {
      OpenedFd opened = open_folder_at(dir.get(), name, O_RDONLY);
      seen += (seen.empty() ? "" : " ") + name + "=";
      if (!opened.fd) {
        seen += std::to_string(opened.error);
        continue;
      }
      DIR* listing = ::fdopendir(opened.fd.release());
      int entries = 0;
      while (const dirent* d = ::readdir(listing)) entries += d->d_name[0] != '.';
      ::closedir(listing);
      seen += std::to_string(entries) + " entries";
    }
    return seen;
  };
  const std::string with_proc = test::run_unprivileged(open_each);
  const std::string without_proc = test::run_forked(
      [] {
        if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            ::umount2("/proc", MNT_DETACH) != 0) {
          throw std::runtime_error("no mount namespace without /proc");
        }
        test::drop_to_nobody();
      },
      open_each);
  fs::permissions(base.path() / "readable", fs::perms(0755));  // removable again by a user that is not root
  EXPECT_EQ(with_proc, "readable=1 entries searchable=0 entries link=40 file=20");
  if (without_proc.starts_with("forked body threw: no mount namespace")) GTEST_SKIP() << without_proc;
  EXPECT_EQ(without_proc, "readable=13 searchable=0 entries link=40 file=20");
}

// A /proc that is not the system's, whose self/fd entries all lead to another folder (mounted over
// /proc in a mount namespace of its own): the folder opened through it is not the one looked at, and
// is refused rather than read.
TEST(OpenFolderAt, AProcLeadingToAnotherFolderIsRefused) {
  test::TempDir base;
  test::write_file(base.path() / "asked" / "a.txt", "a");
  test::write_file(base.path() / "other" / "secret", kSecret);
  const fs::path stand_in = base.path() / "proc";
  fs::create_directories(stand_in / "self" / "fd");
  for (int n = 0; n < 256; ++n) {
    fs::create_directory_symlink(base.path() / "other", stand_in / "self" / "fd" / std::to_string(n));
  }
  const std::string seen = test::run_forked(
      [&] {
        if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            ::mount(stand_in.c_str(), "/proc", nullptr, MS_BIND, nullptr) != 0) {
          throw std::runtime_error("no mount namespace with a stand-in /proc");
        }
      },
      [&] {
        UniqueFd dir(::open(base.path().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
        struct stat through_proc {}, other {};
        if (::stat(("/proc/self/fd/" + std::to_string(dir.get())).c_str(), &through_proc) != 0 ||
            ::stat((base.path() / "other").c_str(), &other) != 0 || through_proc.st_ino != other.st_ino) {
          return std::string("the stand-in is not in place");
        }
        OpenedFd opened = open_folder_at(dir.get(), "asked", O_RDONLY);
        if (!opened.fd) return std::to_string(opened.error);
        DIR* listing = ::fdopendir(opened.fd.release());
        std::string names = "opened:";
        while (const dirent* d = ::readdir(listing)) {
          if (d->d_name[0] != '.') names += std::string(" ") + d->d_name;
        }
        ::closedir(listing);
        return names;
      });
  if (seen.starts_with("forked body threw: no mount namespace")) GTEST_SKIP() << seen;
  EXPECT_EQ(seen, std::to_string(ELOOP));
}

// Folders made on the way, and a folder removed with what it holds, links removed and never followed.
TEST_F(WorkspaceCore, WritesMakeFoldersAndRemovalsStayInside) {
  for (const BeneathWalk walk : {BeneathWalk::Kernel, BeneathWalk::Components}) {
    const WorkspaceFolder folder = WorkspaceFolder::open(real_ws(), walk);
    const WorkspaceWrite written = write_workspace_file(folder, "a/b/c/new.txt", "héllo", true);
    EXPECT_EQ(written.error, 0);
    EXPECT_EQ(written.size, 6u);
    EXPECT_EQ(test::read_file(ws() / "a" / "b" / "c" / "new.txt"), "héllo");
    EXPECT_EQ(write_workspace_file(folder, "x/y.txt", "x", false).error, ENOENT);
    EXPECT_EQ(write_workspace_file(folder, "sub/in.txt/y", "x", true).error, ENOTDIR);
    fs::create_directory_symlink(outside(), ws() / "a" / "b" / "to_outside");
    const WorkspaceRemoval removed = remove_workspace_entry(folder, "a");
    EXPECT_TRUE(removed.found);
    EXPECT_EQ(removed.error, 0);
    EXPECT_FALSE(fs::exists(ws() / "a"));
    EXPECT_EQ(test::read_file(outside() / "secret"), kSecret);
  }
}

// A chain of more links than the resolver follows is handed over unresolved: whatever the chain leads
// to, nothing is read, written or deleted through it.
TEST(WorkspaceChain, ALinkChainBeyondTheResolverLeadsNowhere) {
  test::TempDir base;
  const fs::path ws = base.path() / "workspaces" / "default", outside = base.path() / "outside";
  fs::create_directories(ws);
  fs::create_directories(outside);
  test::write_file(outside / "secret", kSecret);
  constexpr int kLinks = 45;
  for (int i = 0; i < kLinks; ++i) fs::create_symlink("c" + std::to_string(i + 1), ws / ("c" + std::to_string(i)));
  fs::create_directory_symlink(outside, ws / ("c" + std::to_string(kLinks)));
  StartedState started = make_app_state(base.path() / "workspaces", AppConfig{}, AiBrainConfig{});
  auto read = read_file(started.state, "default", "c0/secret");
  EXPECT_FALSE(read.ok() && read.value().content == kSecret);
  EXPECT_FALSE(write_file(started.state, "default", "c0/new", "x").ok());
  EXPECT_FALSE(delete_file(started.state, "default", "c0/secret").ok());
  EXPECT_FALSE(fs::exists(outside / "new"));
  EXPECT_TRUE(fs::exists(outside / "secret"));
}

}  // namespace
}  // namespace vyr::workspace
