/*
 * Walks a folder tree through open descriptors. walk_tree_at looks at and opens the start in one
 * step, visits it, and hands the opened descriptor to walk_folder. walk_folder reads entries with
 * readdir and looks at each one relative to the open folder without following links. After
 * visiting an entry, it recurses into folders below the depth limit through open_folder_at. Each
 * level's DIR stream owns its descriptor and closes it on return, so an entry's dir_fd stays open
 * only until its folder's walk returns. The first nonzero result from a child level ends every
 * enclosing loop and is returned as is.
 */
#include "tools/workspace/tree_walk.h"

#include <cerrno>
#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include "tools/workspace/workspace_fs.h"

namespace vyr::workspace {
namespace {

// Trailing slashes are dropped first, so "a/b/" gives "b"; "/" alone gives an empty name, and a
// path with no slash is returned whole.
std::string last_component(const std::string& path) {
  std::string p = path;
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  const auto slash = p.rfind('/');
  return slash == std::string::npos ? p : p.substr(slash + 1);
}

// Visits the entries of the folder open on fd (taken over), recursing. Returns as walk_tree does.
int walk_folder(int fd, const WalkEntry& parent, int max_depth, const std::function<bool(const WalkEntry&)>& visit,
                const std::function<bool(const std::string&, int)>& on_error) {
  DIR* dir = ::fdopendir(fd);
  if (!dir) {
    const int e = errno;
    ::close(fd);
    // fdopendir failed, so the descriptor is still ours and must be closed here; a true from
    // on_error skips this folder and the walk goes on with 0.
    return on_error(parent.path, e) ? 0 : e;
  }
  const int dfd = ::dirfd(dir);
  int result = 0;
  while (true) {
    // readdir answers null both at the end and on an error, so errno is cleared first to tell the
    // two apart.
    errno = 0;
    const dirent* d = ::readdir(dir);
    if (!d) {
      if (errno != 0 && !on_error(parent.path, errno)) result = errno;
      break;
    }
    const std::string name = d->d_name;
    if (name == "." || name == "..") continue;
    WalkEntry e;
    e.name = name;
    e.at_name = name;
    // Avoids a doubled slash when the start ends in '/': a start of "/" gives "/x", not "//x".
    e.path = parent.path + (parent.path.ends_with('/') ? "" : "/") + name;
    e.relative = parent.relative.empty() ? name : parent.relative + "/" + name;
    e.depth = parent.depth + 1;
    e.dir_fd = dfd;
    if (::fstatat(dfd, name.c_str(), &e.own, AT_SYMLINK_NOFOLLOW) != 0) {
      const int err = errno;
      if (on_error(e.path, err)) continue;
      result = err;
      break;
    }
    if (!visit(e)) {
      result = -1;
      break;
    }
    // With max_depth 1, entries at depth 1 are visited but never entered.
    if (S_ISDIR(e.own.st_mode) && e.depth < max_depth) {
      // Decided on the folder opened: one exchanged for a link since it was looked at is ELOOP.
      OpenedFd child = open_folder_at(dfd, name, O_RDONLY);
      if (!child.fd) {
        if (on_error(e.path, child.error)) continue;
        result = child.error;
        break;
      }
      // The descriptor is released because the child level's closedir closes it; a nonzero result,
      // visit's -1 included, ends this level too.
      result = walk_folder(child.fd.release(), e, max_depth, visit, on_error);
      if (result != 0) break;
    }
  }
  ::closedir(dir);
  return result;
}

}  // namespace

int walk_tree_at(int dir_fd, const std::string& name, const std::string& start_path, int max_depth,
                 const std::function<bool(const WalkEntry&)>& visit,
                 const std::function<bool(const std::string&, int)>& on_error) {
  WalkEntry root;
  root.path = start_path;
  root.name = last_component(start_path);
  root.at_name = name;
  root.dir_fd = dir_fd;
  // The start is looked at and walked as one object: what it is when opened is what is visited.
  OpenedFd folder = open_folder_at(dir_fd, name, O_RDONLY, &root.own);
  // A zero st_mode is taken to mean the start could not be looked at: nothing is visited, and the
  // open's errno is reported.
  if (root.own.st_mode == 0) return on_error(start_path, folder.error) ? 0 : folder.error;
  if (!visit(root)) return -1;
  if (!S_ISDIR(root.own.st_mode) || max_depth <= 0) return 0;
  // A folder that was looked at but could not be opened is reported only after it has been
  // visited.
  if (!folder.fd) return on_error(start_path, folder.error) ? 0 : folder.error;
  return walk_folder(folder.fd.release(), root, max_depth, visit, on_error);
}

int walk_tree(const std::string& start, int max_depth, const std::function<bool(const WalkEntry&)>& visit,
              const std::function<bool(const std::string&, int)>& on_error) {
  return walk_tree_at(AT_FDCWD, start, start, max_depth, visit, on_error);
}

}  // namespace vyr::workspace
