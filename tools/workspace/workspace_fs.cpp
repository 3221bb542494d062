#include "tools/workspace/workspace_fs.h"

#include <climits>
#include <condition_variable>
#include <cstdio>
#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <list>
#include <mutex>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <vector>

#include "base/atomic_file.h"
#include "base/text.h"
#include "tools/workspace/tool_text.h"

namespace vyr::workspace {
namespace {

OpenedFd failed(int error) { return {UniqueFd(), error}; }

// The components of a "/"-separated path, empty ones and "." dropped.
std::vector<std::string> components(std::string_view path) {
  std::vector<std::string> out;
  while (!path.empty()) {
    const std::size_t slash = path.find('/');
    const std::string_view c = path.substr(0, slash);
    if (!c.empty() && c != ".") out.emplace_back(c);
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  return out;
}

// Opens the one component name in dir_fd, following no link: a link answers ELOOP whatever the flags
// (with O_PATH, O_NOFOLLOW would open the link itself; a folder is opened by open_folder_at).
OpenedFd open_component(int dir_fd, const std::string& name, int flags, mode_t mode) {
  if (name == "..") return failed(EXDEV);
  if (flags & O_DIRECTORY) return open_folder_at(dir_fd, name, flags);
  UniqueFd fd(::openat(dir_fd, name.c_str(), flags | O_NOFOLLOW | O_CLOEXEC, mode));
  if (!fd) return failed(errno);
  if (flags & O_PATH) {
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return failed(errno);
    if (S_ISLNK(st.st_mode)) return failed(ELOOP);
  }
  return {std::move(fd), 0};
}

// Walks comps[0, count) below dir_fd one component at a time, each folder on the way O_PATH; the
// last one opens with flags. With create_missing, a missing folder on the way is made first.
OpenedFd open_by_components(int dir_fd, const std::vector<std::string>& comps, std::size_t count, int flags,
                            mode_t mode, bool create_missing) {
  if (count == 0) return open_component(dir_fd, ".", flags, mode);
  UniqueFd held;
  int at = dir_fd;
  for (std::size_t i = 0; i < count; ++i) {
    const bool last = i + 1 == count;
    const int step_flags = last ? flags : O_PATH | O_DIRECTORY;
    OpenedFd next = open_component(at, comps[i], step_flags, mode);
    if (!next.fd && next.error == ENOENT && create_missing) {
      if (::mkdirat(at, comps[i].c_str(), 0777) != 0 && errno != EEXIST) return failed(errno);
      next = open_component(at, comps[i], step_flags, mode);
    }
    if (!next.fd || last) return next;
    held = std::move(next.fd);
    at = held.get();
  }
  return failed(EINVAL);  // not reached: the last component returns above
}

// Opens path below dir_fd as WorkspaceFolder::open_beneath promises, by walk.
OpenedFd open_below(int dir_fd, const std::string& path, int flags, mode_t mode, BeneathWalk walk) {
  flags &= ~O_NOFOLLOW;  // RESOLVE_NO_SYMLINKS refuses a last link; with O_PATH, O_NOFOLLOW would open it
  const std::vector<std::string> comps = components(path);
  bool climbs = false;
  for (const auto& c : comps) climbs = climbs || c == "..";
  // openat2 would follow a ".." that stays beneath; the walk refuses it where it meets it, as here.
  if (walk == BeneathWalk::Kernel && !climbs) {
    struct open_how how {};
    how.flags = static_cast<std::uint64_t>(flags | O_CLOEXEC);
    how.mode = (flags & O_CREAT) ? mode : 0;
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
    const long fd = ::syscall(SYS_openat2, dir_fd, path.c_str(), &how, sizeof how);
    if (fd >= 0) return {UniqueFd(static_cast<int>(fd)), 0};
    if (errno != ENOSYS && errno != EPERM) return failed(errno);
  }
  return open_by_components(dir_fd, comps, comps.size(), flags, mode, false);
}

// Removes the emptied folder name from dir_fd. A non-folder in its place answers ENOTDIR, unless it
// is a link (or a folder again): the folder was exchanged for a link while it was being removed.
int remove_emptied_folder(int dir_fd, const std::string& name) {
  if (::unlinkat(dir_fd, name.c_str(), AT_REMOVEDIR) == 0 || errno == ENOENT) return 0;
  const int e = errno;
  struct stat now {};
  if (e == ENOTDIR && ::fstatat(dir_fd, name.c_str(), &now, AT_SYMLINK_NOFOLLOW) == 0 &&
      (S_ISLNK(now.st_mode) || S_ISDIR(now.st_mode))) {
    return ELOOP;
  }
  return e;
}

// Removes the folder name in dir_fd and everything in it, holding one open folder per level (links
// are entries, never followed). Answers the errno of the first failing call, or 0; an entry that
// vanished meanwhile counts as removed.
int remove_tree(int dir_fd, const std::string& name) {
  struct Level {
    DIR* dir;
    std::string name;
  };
  std::vector<Level> stack;
  const auto enter = [&stack](int at, const std::string& folder) {
    OpenedFd opened = open_folder_at(at, folder, O_RDONLY);
    if (!opened.fd) return opened.error;
    DIR* dir = ::fdopendir(opened.fd.get());
    if (!dir) return errno;
    static_cast<void>(opened.fd.release());  // the stream owns it now
    stack.push_back({dir, folder});
    return 0;
  };
  int err = enter(dir_fd, name);
  if (err == ENOENT) err = 0;
  while (err == 0 && !stack.empty()) {
    DIR* const dir = stack.back().dir;
    errno = 0;
    const dirent* d = ::readdir(dir);
    if (!d) {
      if (errno != 0) {
        err = errno;
        break;
      }
      const std::string done = std::move(stack.back().name);
      ::closedir(dir);
      stack.pop_back();
      err = remove_emptied_folder(stack.empty() ? dir_fd : ::dirfd(stack.back().dir), done);
      continue;
    }
    const std::string entry = d->d_name;
    if (entry == "." || entry == "..") continue;
    bool folder = d->d_type == DT_DIR;
    if (d->d_type == DT_UNKNOWN) {
      struct stat st {};
      if (::fstatat(::dirfd(dir), entry.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno != ENOENT) err = errno;
        continue;
      }
      folder = S_ISDIR(st.st_mode);
    }
    if (folder) {
      err = enter(::dirfd(dir), entry);
      if (err == ENOENT) err = 0;
    } else if (::unlinkat(::dirfd(dir), entry.c_str(), 0) != 0 && errno != ENOENT) {
      err = errno;
    }
  }
  for (const Level& level : stack) ::closedir(level.dir);
  return err;
}

// Opens the folder held by path_fd (O_PATH; seen is its metadata) again with flags, asking only the
// permission that flags need: through /proc/self/fd, whose entry stands for the open object itself,
// so no name is looked up in the folder (which would need search permission). Without /proc, through
// "." in it, which needs search permission as well. What opens must be the object looked at (a
// /proc that is not the system's could lead elsewhere): anything else answers ELOOP.
OpenedFd reopen_folder(int path_fd, const struct stat& seen, int flags) {
  const int reopen_flags = (flags & ~O_NOFOLLOW) | O_DIRECTORY | O_CLOEXEC;
  UniqueFd opened(::open(("/proc/self/fd/" + std::to_string(path_fd)).c_str(), reopen_flags));
  if (!opened && errno == ENOENT) opened = UniqueFd(::openat(path_fd, ".", reopen_flags));
  if (!opened) return failed(errno);
  struct stat now {};
  if (::fstat(opened.get(), &now) != 0) return failed(errno);
  if (now.st_dev != seen.st_dev || now.st_ino != seen.st_ino) return failed(ELOOP);
  return {std::move(opened), 0};
}

}  // namespace

OpenedFd open_folder_at(int dir_fd, const std::string& name, int flags, struct stat* seen) {
  struct stat st {};
  if (seen) *seen = st;
  UniqueFd fd(::openat(dir_fd, name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) return failed(errno);
  if (::fstat(fd.get(), &st) != 0) return failed(errno);
  if (seen) *seen = st;
  if (S_ISLNK(st.st_mode)) return failed(ELOOP);
  if (!S_ISDIR(st.st_mode)) return failed(ENOTDIR);
  if (flags & O_PATH) return {std::move(fd), 0};
  return reopen_folder(fd.get(), st, flags);
}

WorkspaceFolder WorkspaceFolder::open(const std::string& path, BeneathWalk walk) {
  WorkspaceFolder f;
  f.path_ = path;
  f.walk_ = walk;
  std::string p = path;
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  const std::size_t slash = p.rfind('/');
  if (p.empty() || p.front() != '/' || p.find('\0') != std::string::npos || p.size() == 1) {
    f.error_ = EINVAL;
    return f;
  }
  f.name_ = p.substr(slash + 1);
  UniqueFd top(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!top) {
    f.error_ = errno;
    return f;
  }
  if (slash == 0) {
    f.parent_ = std::move(top);
  } else {
    OpenedFd parent = open_below(top.get(), p.substr(1, slash - 1), O_PATH | O_DIRECTORY, 0, walk);
    if (!parent.fd) {
      f.error_ = parent.error;
      return f;
    }
    f.parent_ = std::move(parent.fd);
  }
  OpenedFd self = open_component(f.parent_.get(), f.name_, O_PATH | O_DIRECTORY, 0);
  f.self_ = std::move(self.fd);
  f.self_error_ = self.error;
  f.error_ = 0;
  return f;
}

bool WorkspaceFolder::too_long(std::string_view beneath) const {
  return path_.size() + (beneath.empty() ? 0 : 1 + beneath.size()) >= PATH_MAX;
}

OpenedFd WorkspaceFolder::open_beneath(std::string_view beneath, int flags, mode_t mode) const {
  if (error_) return failed(error_);
  if (beneath.find('\0') != std::string_view::npos) return failed(EINVAL);
  if (too_long(beneath)) return failed(ENAMETOOLONG);
  if (components(beneath).empty()) return open_component(parent_.get(), name_, flags, mode);
  if (!self_) return failed(self_error_);
  return open_below(self_.get(), std::string(beneath), flags, mode, walk_);
}

ParentFd WorkspaceFolder::open_parent(std::string_view beneath, bool create_missing) const {
  ParentFd out;
  const auto fail = [&out](int error) {
    out.error = error;
    return std::move(out);
  };
  if (error_) return fail(error_);
  if (beneath.find('\0') != std::string_view::npos) return fail(EINVAL);
  const std::vector<std::string> comps = components(beneath);
  if (comps.empty()) {
    out.fd = parent_.get();
    out.name = name_;
    return out;
  }
  if (comps.back() == "..") return fail(EXDEV);
  if (!self_) return fail(self_error_);
  out.name = comps.back();
  if (comps.size() == 1) {
    out.fd = self_.get();
    return out;
  }
  std::string folder;
  for (std::size_t i = 0; i + 1 < comps.size(); ++i) folder += (i ? "/" : "") + comps[i];
  if (too_long(folder)) return fail(ENAMETOOLONG);
  OpenedFd dir = open_below(self_.get(), folder, O_PATH | O_DIRECTORY, 0, walk_);
  if (!dir.fd && dir.error == ENOENT && create_missing)
    dir = open_by_components(self_.get(), comps, comps.size() - 1, O_PATH | O_DIRECTORY, 0, true);
  if (!dir.fd) return fail(dir.error);
  out.owned = std::move(dir.fd);
  out.fd = out.owned.get();
  return out;
}

WorkspaceEntry find_workspace_entry(const WorkspaceFolder& folder, std::string_view beneath) {
  WorkspaceEntry entry;
  entry.parent = folder.open_parent(beneath, false);
  entry.found = !entry.parent.error && !folder.too_long(beneath) &&
                ::fstatat(entry.parent.fd, entry.parent.name.c_str(), &entry.followed, 0) == 0;
  return entry;
}

WorkspaceRead read_workspace_text(const WorkspaceFolder& folder, std::string_view beneath) {
  using Outcome = WorkspaceRead::Outcome;
  const auto failure = [](int error) { return WorkspaceRead{Outcome::Failed, os_error_text(error)}; };
  OpenedFd opened = folder.open_beneath(beneath, O_RDONLY | O_NONBLOCK);
  struct stat st {};
  if (!opened.fd) {
    // Tell a missing path or a folder from a file that cannot be read (or a last link).
    const WorkspaceEntry entry = find_workspace_entry(folder, beneath);
    if (!entry.found) return {Outcome::NotFound, {}};
    if (S_ISDIR(entry.followed.st_mode)) return {Outcome::IsDirectory, {}};
    return failure(opened.error);
  }
  const int fd = opened.fd.get();
  if (::fstat(fd, &st) != 0) return failure(errno);
  if (S_ISDIR(st.st_mode)) return {Outcome::IsDirectory, {}};
  if (!S_ISREG(st.st_mode)) return failure(EINVAL);
  if (static_cast<std::uint64_t>(st.st_size) > kWorkspaceReadMaxBytes) return failure(EFBIG);
  WorkspaceRead read{Outcome::Text, {}};
  std::string& content = read.text;
  content.reserve(static_cast<std::size_t>(st.st_size));
  if (const int error = read_all(fd, content, kWorkspaceReadMaxBytes)) return failure(error);
  if (!is_valid_utf8(content)) return {Outcome::Failed, "stream did not contain valid UTF-8"};
  return read;
}

namespace {

// The whole-file writes in flight, for the orderly end (settle_writes_in_flight). Each entry is a
// write's stack object, listed from the moment it may leave anything behind until it has finished.
struct WriteInFlight {
  int dir_fd = -1;   // the folder its temporary file is in (the writer keeps it open)
  std::string temp;  // its temporary file's name; "" for a write in place
  bool abandoned = false;
};

struct WritesInFlight {
  std::mutex mutex;
  std::condition_variable idle;
  std::list<WriteInFlight*> writes;
  bool ended = false;  // settled: the program is ending, no write starts any more
};

WritesInFlight& writes_in_flight() {
  static auto* const registry = new WritesInFlight;  // never destroyed: the end may come on any thread
  return *registry;
}

// One write listed in the registry from enter() to its destruction.
class InFlight {
 public:
  InFlight() = default;
  InFlight(const InFlight&) = delete;
  InFlight& operator=(const InFlight&) = delete;

  // Lists the write, unless the program is ending (ECANCELED). With a folder given, its temporary
  // file beside target (mode less the umask) is made under the registry's lock, so that the end
  // finds every one made: its errno when it cannot be made (nothing listed then).
  int enter(int dir_fd = -1, std::string_view target = {}, mode_t mode = 0) {
    WritesInFlight& r = writes_in_flight();
    const std::lock_guard lock(r.mutex);
    if (r.ended) return ECANCELED;
    if (dir_fd >= 0) {
      temp_ = TempFile::create_beside(dir_fd, target, mode);
      if (temp_.error()) return temp_.error();
      entry_.dir_fd = dir_fd;
      entry_.temp = temp_.name();
    }
    r.writes.push_back(&entry_);
    listed_ = true;
    return 0;
  }

  TempFile& temp() { return temp_; }

  // Renames the temporary file over target (TempFile::rename_over) under the registry's lock, unless
  // the write was abandoned: then ECANCELED, and its target is never touched. Once renamed, the
  // write has left the registry.
  int replace(const std::string& target, unsigned flags) {
    const std::lock_guard lock(writes_in_flight().mutex);
    if (entry_.abandoned) return ECANCELED;
    if (const int e = temp_.rename_over(target, flags)) return e;
    leave();
    return 0;
  }

  // Leaves the registry, the temporary file removed first unless renamed (or removed by the end).
  ~InFlight() {
    const std::lock_guard lock(writes_in_flight().mutex);
    if (entry_.abandoned) temp_.release();
    temp_.remove();
    leave();
  }

 private:
  // Takes the write off the list, once; the registry's lock is held.
  void leave() {
    if (!listed_) return;
    WritesInFlight& r = writes_in_flight();
    r.writes.remove(&entry_);
    listed_ = false;
    if (r.writes.empty()) r.idle.notify_all();
  }

  WriteInFlight entry_;
  TempFile temp_;
  bool listed_ = false;
};

// Writes content over the file open in fd (its size answered), as in place: truncated, then written.
WorkspaceWrite write_in_place(UniqueFd fd, std::string_view content) {
  InFlight flight;
  if (const int e = flight.enter()) return {e, 0};
  if (::ftruncate(fd.get(), 0) != 0) return {errno, 0};
  if (!write_all(fd.get(), content)) return {errno, 0};
  struct stat st {};
  const std::uint64_t size = ::fstat(fd.get(), &st) == 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
  if (const int e = fd.close()) return {e, 0};
  return {0, size};
}

// The outcome of a replacement; refused when the folder would not let it replace the target for
// want of permission (no temporary file could be made, or the rename was refused, as a folder with
// the sticky bit refuses it over another user's file): the target untouched, the temporary file gone.
struct Replacement {
  WorkspaceWrite written;
  bool refused = false;
};

// Writes content whole to a temporary file beside name in dir_fd and renames it over name: over
// the file that stands there (`existing`: its owner, where the system allows, and its mode given to
// the new one), or, for a new file (mode 0644 less the umask), only where nothing stands there yet
// (EEXIST when something came meanwhile; EINVAL from a file system that cannot rename so). On any
// failure the temporary file is gone and name is as it was.
Replacement write_replacement(int dir_fd, const std::string& name, std::string_view content,
                              const struct stat* existing) {
  InFlight flight;
  const auto refused = [](int e) { return e == EACCES || e == EPERM; };
  if (const int e = flight.enter(dir_fd, name, existing ? 0600 : 0644)) return {{e, 0}, refused(e)};
  TempFile& temp = flight.temp();
  if (existing) {
    if (::fchown(temp.fd(), existing->st_uid, existing->st_gid) != 0 && errno != EPERM) return {{errno, 0}};
    if (::fchmod(temp.fd(), existing->st_mode & 07777) != 0) return {{errno, 0}};
  }
  if (const int e = temp.write_and_close(content)) return {{e, 0}};
  if (const int e = flight.replace(name, existing ? 0 : RENAME_NOREPLACE)) return {{e, 0}, refused(e)};
  sync_folder(dir_fd);
  return {{0, content.size()}};
}

}  // namespace

WorkspaceWrite write_workspace_file(const WorkspaceFolder& folder, std::string_view beneath, std::string_view content,
                                    bool create) {
  const ParentFd parent = folder.open_parent(beneath, create);
  if (parent.error) return {parent.error, 0};
  if (folder.too_long(beneath)) return {ENAMETOOLONG, 0};
  // What a write refuses is decided on the target opened for writing (a read-only file, a link, a
  // FIFO, a folder), before anything is written beside it.
  OpenedFd opened = open_component(parent.fd, parent.name, O_WRONLY | O_NONBLOCK, 0);
  if (!opened.fd && opened.error == ENOENT && create) {
    const WorkspaceWrite made = write_replacement(parent.fd, parent.name, content, nullptr).written;
    // A file that came meanwhile is written as one found; a file system without an exclusive rename
    // gets the file created in place, as before.
    if (made.error == EEXIST) {
      opened = open_component(parent.fd, parent.name, O_WRONLY | O_NONBLOCK, 0);
    } else if (made.error == EINVAL) {
      opened = open_component(parent.fd, parent.name, O_WRONLY | O_NONBLOCK | O_CREAT, 0644);
      if (opened.fd) return write_in_place(std::move(opened.fd), content);
    } else {
      return made;
    }
  }
  if (!opened.fd) return {opened.error, 0};
  struct stat st {};
  if (::fstat(opened.fd.get(), &st) != 0) return {errno, 0};
  if (!S_ISREG(st.st_mode)) return {EINVAL, 0};
  // A rename would part a file from its other links: those are written in place, as are files
  // whose folder will not let them be replaced.
  if (st.st_nlink > 1) return write_in_place(std::move(opened.fd), content);
  const Replacement replaced = write_replacement(parent.fd, parent.name, content, &st);
  if (replaced.refused) return write_in_place(std::move(opened.fd), content);
  return replaced.written;
}

std::size_t settle_writes_in_flight(std::chrono::steady_clock::time_point deadline) {
  WritesInFlight& r = writes_in_flight();
  std::unique_lock lock(r.mutex);
  r.ended = true;
  r.idle.wait_until(lock, deadline, [&r] { return r.writes.empty(); });
  std::size_t abandoned = 0;
  for (WriteInFlight* w : r.writes) {
    if (w->abandoned) continue;
    w->abandoned = true;
    if (!w->temp.empty()) ::unlinkat(w->dir_fd, w->temp.c_str(), 0);
    ++abandoned;
  }
  return abandoned;
}

WorkspaceRemoval remove_workspace_entry(const WorkspaceFolder& folder, std::string_view beneath) {
  const WorkspaceEntry entry = find_workspace_entry(folder, beneath);
  if (!entry.found) return {false, 0};
  const ParentFd& parent = entry.parent;
  struct stat own {};
  if (::fstatat(parent.fd, parent.name.c_str(), &own, AT_SYMLINK_NOFOLLOW) != 0) return {true, errno};
  if (S_ISLNK(own.st_mode)) return {true, ELOOP};
  if (S_ISDIR(own.st_mode)) return {true, remove_tree(parent.fd, parent.name)};
  return {true, ::unlinkat(parent.fd, parent.name.c_str(), 0) == 0 ? 0 : errno};
}

}  // namespace vyr::workspace
