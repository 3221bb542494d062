// Workspace files: the resolver that confines a caller's path to one workspace folder, and the five
// file commands built on it. Every command holds the state's workspace lock for its whole body and
// acts on the resolver's answer only through the descriptor core (workspace_fs.h).
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "base/result.h"
#include "ipc/command_result.h"
#include "tools/workspace/workspace_fs.h"

namespace vyr {
struct AppState;
}

namespace vyr::workspace {

inline constexpr int kWorkspaceWalkMaxDepth = 10;
inline constexpr const char* kTraversalBlocked = "Security: Path traversal blocked";

// The resolver's outcome, for callers that word their own texts.
struct WorkspaceResolution {
  enum class Kind { Path, Refused, CannotCreate, CannotCanonicalise } kind = Kind::Path;
  std::string path;     // Path: absolute, every existing component resolved, within the workspace folder
  std::string error;    // CannotCreate / CannotCanonicalise: the system's text
  std::string folder;   // Path: the canonical workspace folder (to open as a WorkspaceFolder)
  std::string beneath;  // Path: path's components below folder joined with "/"; "" for the folder
};

// True when id is one plain name component: not empty, not "." or "..", without "/" or "\".
bool is_plain_workspace_id(const std::string& id);

// Confines relative (components separated by "/" or "\") to root/id: refuses a bad id or any ".."
// component, creates the workspace folder, walks the joined target from "/" resolving every link
// (dangling ones included) as the file system would, and refuses a result outside the folder. The
// answer is a check at one moment, not a handle: act on it only through WorkspaceFolder::open(folder)
// and beneath, which refuse a link put in on the way since.
WorkspaceResolution resolve_workspace(const std::filesystem::path& root, const std::string& id,
                                      const std::string& relative);

// A path resolved in a workspace, with its workspace folder opened by descriptor when it is one:
// what a file command or tool reads, writes or removes beneath.
struct WorkspaceTarget {
  WorkspaceResolution where;  // the resolver's answer
  WorkspaceFolder folder;     // where.folder, opened (WorkspaceFolder::open) only when ok()
  bool ok() const { return where.kind == WorkspaceResolution::Kind::Path; }
};

// The one opener of the file commands and tools: resolve_workspace, then, for a path, its workspace
// folder opened, so that every later step goes through the descriptor core with where.beneath. A
// refusal opens nothing; the caller words it (resolution_error_text, or texts of its own). Call with
// the workspace lock held, from any thread.
WorkspaceTarget open_workspace_target(const std::filesystem::path& root, const std::string& id,
                                      const std::string& relative);

// The text of a resolution that is not a path: "Security: Path traversal blocked", or the system's
// text when the workspace folder cannot be created or resolved.
std::string resolution_error_text(const WorkspaceResolution& resolution);

// resolve_workspace with the texts: the resolved path, or "Security: Path traversal blocked", or the
// system's text when the workspace folder cannot be created.
Result<std::filesystem::path> resolve_workspace_path(const std::filesystem::path& root, const std::string& id,
                                                     const std::string& relative);

// What read_file answers. Its JSON text has the keys in sorted order, as the other commands' objects.
struct FileRead {
  std::string content;  // UTF-8
  std::string file_path;
  std::uint64_t size_bytes = 0;
  std::uint64_t total_lines = 0;
};
void write_json_text(std::string& out, const FileRead& r);

// The commands; each answers an object with sorted keys or its error text.
CommandResult<FileRead> read_file(AppState& state, const std::string& workspace_id, const std::string& file_path);
CommandResult<nlohmann::json> write_file(AppState& state, const std::string& workspace_id, const std::string& file_path,
                                         const std::string& content);
CommandResult<nlohmann::json> list_files(AppState& state, const std::string& workspace_id,
                                         const std::optional<std::string>& directory, std::optional<bool> recursive);
CommandResult<nlohmann::json> delete_file(AppState& state, const std::string& workspace_id, const std::string& file_path);
CommandResult<nlohmann::json> get_workspace_stats(AppState& state, const std::string& workspace_id);

}  // namespace vyr::workspace
