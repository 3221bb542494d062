#include "tools/workspace/workspace_fs.h"

#include <climits>
#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <vector>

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

WorkspaceWrite write_workspace_file(const WorkspaceFolder& folder, std::string_view beneath, std::string_view content,
                                    bool create) {
  const ParentFd parent = folder.open_parent(beneath, create);
  if (parent.error) return {parent.error, 0};
  if (folder.too_long(beneath)) return {ENAMETOOLONG, 0};
  OpenedFd opened = open_component(parent.fd, parent.name, O_WRONLY | O_NONBLOCK | (create ? O_CREAT : 0), 0644);
  if (!opened.fd) return {opened.error, 0};
  struct stat st {};
  if (::fstat(opened.fd.get(), &st) != 0) return {errno, 0};
  if (!S_ISREG(st.st_mode)) return {EINVAL, 0};
  if (::ftruncate(opened.fd.get(), 0) != 0) return {errno, 0};
  if (!write_all(opened.fd.get(), content)) return {errno, 0};
  const std::uint64_t size = ::fstat(opened.fd.get(), &st) == 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
  if (const int e = opened.fd.close()) return {e, 0};
  return {0, size};
}

std::size_t settle_writes_in_flight(std::chrono::steady_clock::time_point) { return 0; }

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
