// A pre-order walk of a folder tree on open descriptors: the start first, then each folder's
// entries in readdir order, never entering links, to a depth limit.
#pragma once

#include <functional>
#include <string>
#include <sys/stat.h>

namespace vyr::workspace {

struct WalkEntry {
  std::string path;      // the start's path joined with the relative path
  std::string relative;  // components below the start joined with "/"; "" for the start
  std::string name;      // last component (raw bytes)
  int depth = 0;         // 0 for the start
  struct stat own {};    // the entry's own metadata (links not followed)
  int dir_fd = -1;       // the parent folder's descriptor (the start's: walk_tree_at's dir_fd)
  std::string at_name;   // the name relative to dir_fd
};

// Walks from start: the start itself (depth 0), then the entries of every folder at depth below
// max_depth. A start that is not a folder (a link included) yields itself alone. Each folder is
// entered as open_folder_at (workspace_fs.h) opens it: one exchanged for a link after it was
// looked at is an error (ELOOP), never followed. visit returns false to stop. A
// folder or entry that cannot be read calls on_error(path, errno): return true to skip it and go
// on, false to stop. Answers 0, or the errno that stopped the walk (visit stopping answers -1).
int walk_tree(const std::string& start, int max_depth, const std::function<bool(const WalkEntry&)>& visit,
              const std::function<bool(const std::string&, int)>& on_error);

// walk_tree from the entry name in the folder open on dir_fd (O_PATH will do; the caller keeps it),
// reached through that descriptor alone: start_path only names the entries (path, and the start's
// name). walk_tree(start) is walk_tree_at(AT_FDCWD, start, start).
int walk_tree_at(int dir_fd, const std::string& name, const std::string& start_path, int max_depth,
                 const std::function<bool(const WalkEntry&)>& visit,
                 const std::function<bool(const std::string&, int)>& on_error);

}  // namespace vyr::workspace
