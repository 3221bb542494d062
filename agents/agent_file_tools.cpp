/*
 * Implements the goal loop's read, write, list and delete tools over a workspace folder. Each
 * function takes the workspace lock and resolves the workspace id and path into an opened folder
 * plus a path beneath it. If resolution fails, it answers the resolver's own error text. After
 * that it works through the opened folder and reports each outcome either as a tool_error failure
 * or as a plain text with success true.
 */
#include "agents/agent_file_tools.h"

#include <cerrno>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "app/app_state.h"
#include "base/io.h"
#include "base/text.h"
#include "tools/workspace/tool_text.h"
#include "tools/workspace/workspace_files.h"
#include "tools/workspace/workspace_fs.h"

namespace vyr {
namespace {

using workspace::os_error_text;

}  // namespace

AgentToolResult agent_read_file(AppState& state, const std::string& workspace_id, const std::string& file_path) {
  // The guard is held until return, so resolution, the file operation and the answer text all
  // happen under one lock.
  auto ws = state.workspace->lock();
  const workspace::WorkspaceTarget t = workspace::open_workspace_target(ws->root, workspace_id, file_path);
  if (!t.ok()) return tool_error(workspace::resolution_error_text(t.where));
  // The switch covers all four outcomes, and only Text goes on to build the answer. For Failed,
  // read.text holds the error text, not file contents.
  workspace::WorkspaceRead read = workspace::read_workspace_text(t.folder, t.where.beneath);
  switch (read.outcome) {
    case workspace::WorkspaceRead::Outcome::NotFound: return tool_error("File not found: " + file_path);
    case workspace::WorkspaceRead::Outcome::IsDirectory: return tool_error("Path is a directory: " + file_path);
    case workspace::WorkspaceRead::Outcome::Failed: return tool_error("Failed to read file: " + read.text);
    case workspace::WorkspaceRead::Outcome::Text: break;
  }
  // The header gives the line count and the byte size of the text as read, then a blank line, then
  // the text itself.
  return {"File: " + file_path + " (" + std::to_string(count_lines(read.text)) + " lines, " +
              std::to_string(read.text.size()) + " bytes)\n\n" + read.text,
          true};
}

AgentToolResult agent_write_file(AppState& state, const std::string& workspace_id, const std::string& file_path,
                             const std::string& content) {
  auto ws = state.workspace->lock();
  const workspace::WorkspaceTarget t = workspace::open_workspace_target(ws->root, workspace_id, file_path);
  if (!t.ok()) return tool_error(workspace::resolution_error_text(t.where));
  // The parents first, so that their failure is told apart from the write's.
  const workspace::ParentFd parent = t.folder.open_parent(t.where.beneath, true);
  // parent.error is nonzero on failure and goes to os_error_text as the cause.
  if (parent.error) return tool_error("Failed to create parent dirs: " + os_error_text(parent.error));
  const workspace::WorkspaceWrite written = workspace::write_workspace_file(t.folder, t.where.beneath, content, true);
  if (written.error) return tool_error("Failed to write file: " + os_error_text(written.error));
  // The byte count reported is the size that the write result gives back.
  return {"File written: " + file_path + " (" + std::to_string(written.size) + " bytes)", true};
}

AgentToolResult agent_list_files(AppState& state, const std::string& workspace_id, const std::string& directory) {
  auto ws = state.workspace->lock();
  const workspace::WorkspaceTarget t = workspace::open_workspace_target(ws->root, workspace_id, directory);
  if (!t.ok()) return tool_error(workspace::resolution_error_text(t.where));
  const workspace::WorkspaceEntry entry = workspace::find_workspace_entry(t.folder, t.where.beneath);
  // This is the one failure built without tool_error, so it has no "ERROR: " prefix, yet success
  // is still false.
  if (!entry.found) return {"Directory not found: " + directory, false};
  // Decided on the object actually opened: a link swapped in answers ELOOP, a FIFO never waits.
  workspace::OpenedFd opened = workspace::open_folder_at(entry.parent.fd, entry.parent.name, O_RDONLY);
  // opened.fd tests false when the open failed, and opened.error then holds the cause.
  if (!opened.fd) return tool_error("Failed to list files: " + os_error_text(opened.error));
  UniqueFd fd = std::move(opened.fd);
  // If fdopendir fails, fd still owns the descriptor and closes it on the early return.
  DIR* dir = ::fdopendir(fd.get());
  if (!dir) return tool_error("Failed to list files: " + os_error_text(errno));
  static_cast<void>(fd.release());  // the stream owns it now
  // dir_fd lets each entry be stat'ed relative to the opened folder, never by a path text.
  const int dir_fd = ::dirfd(dir);
  // A failing read ends the listing with what was read so far.
  std::string listing;
  // readdir returns null both at the end of the listing and on an error, and either way the loop
  // stops.
  while (const dirent* d = ::readdir(dir)) {
    const std::string name = d->d_name;
    if (name == "." || name == "..") continue;
    struct stat followed {};
    // This stat follows links, so a link to a folder is listed as [DIR]. A failed stat counts as
    // not a folder.
    const bool is_dir = ::fstatat(dir_fd, name.c_str(), &followed, 0) == 0 && S_ISDIR(followed.st_mode);
    if (is_dir) {
      listing += "[DIR] " + lossy_utf8(name) + " (0 bytes)\n";
      continue;
    }
    struct stat own {};
    // This stat does not follow links, so a link shows its own size rather than its target's. A
    // failed stat gives 0 bytes.
    const long long size = ::fstatat(dir_fd, name.c_str(), &own, AT_SYMLINK_NOFOLLOW) == 0 ? own.st_size : 0;
    listing += "[FILE] " + lossy_utf8(name) + " (" + std::to_string(size) + " bytes)\n";
  }
  ::closedir(dir);
  // Since "." and ".." are skipped, a folder holding only those answers the empty text, still with
  // success true.
  if (listing.empty()) return {"Directory is empty: " + directory, true};
  return {std::move(listing), true};
}

AgentToolResult agent_delete_file(AppState& state, const std::string& workspace_id, const std::string& file_path) {
  // An empty path would name the workspace folder itself: a missing parameter must not wipe it.
  if (file_path.empty()) return tool_error("File path is required");
  auto ws = state.workspace->lock();
  const workspace::WorkspaceTarget t = workspace::open_workspace_target(ws->root, workspace_id, file_path);
  if (!t.ok()) return tool_error(workspace::resolution_error_text(t.where));
  const workspace::WorkspaceEntry entry = workspace::find_workspace_entry(t.folder, t.where.beneath);
  if (!entry.found) return tool_error("File not found: " + file_path);
  // The kind is read before removal, while the entry still exists. It chooses the File or
  // Directory wording for both the failure and the success text.
  const bool is_dir = S_ISDIR(entry.followed.st_mode);
  const workspace::WorkspaceRemoval removed = workspace::remove_workspace_entry(t.folder, t.where.beneath);
  // The entry can disappear between the lookup and the removal, and that case is answered as not
  // found.
  if (!removed.found) return tool_error("File not found: " + file_path);
  if (removed.error) {
    return tool_error((is_dir ? "Failed to delete directory: " : "Failed to delete file: ") + os_error_text(removed.error));
  }
  return {(is_dir ? "Directory deleted: " : "File deleted: ") + file_path, true};
}

}  // namespace vyr
