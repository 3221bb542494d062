// Workspace files: the resolver that confines a caller's path to one workspace folder, and the five
// file commands built on it. Every command holds the state's workspace lock for its whole body.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "base/result.h"
#include "ipc/command_result.h"

namespace vyr {
struct AppState;
}

namespace vyr::tools {

inline constexpr int kWorkspaceWalkMaxDepth = 10;
inline constexpr const char* kTraversalBlocked = "Security: Path traversal blocked";

// The resolver's outcome, for callers that word their own texts.
struct WorkspaceResolution {
  enum class Kind { Path, Refused, CannotCreate, CannotCanonicalise } kind = Kind::Path;
  std::string path;   // Path: absolute, every existing component resolved, within the workspace folder
  std::string error;  // CannotCreate / CannotCanonicalise: the system's text
};

// True when id is one plain name component: not empty, not "." or "..", without "/" or "\".
bool is_plain_workspace_id(const std::string& id);

// Confines relative (components separated by "/" or "\") to root/id: refuses a bad id or any ".."
// component, creates the workspace folder, walks the joined target from "/" resolving every link
// (dangling ones included) as the file system would, and refuses a result outside the folder.
WorkspaceResolution resolve_workspace(const std::filesystem::path& root, const std::string& id,
                                      const std::string& relative);

// resolve_workspace with the texts: the resolved path, or "Security: Path traversal blocked", or the
// system's text when the workspace folder cannot be created.
Result<std::filesystem::path> resolve_workspace_path(const std::filesystem::path& root, const std::string& id,
                                                     const std::string& relative);

// The largest file the workspace tools read whole.
inline constexpr std::size_t kWorkspaceReadMaxBytes = std::size_t{256} << 20;

// Reads a whole text file at a resolved path without ever waiting: opens it with O_NONBLOCK and
// O_NOFOLLOW, refuses anything but a regular file on the open descriptor (a FIFO, socket or device:
// "Invalid argument (os error 22)"), stops past kWorkspaceReadMaxBytes ("File too large (os error
// 27)") and refuses text that is not UTF-8 ("stream did not contain valid UTF-8"). Answers the text
// or read_file's error text (the system's "... (os error N)" for a failing call). Takes no lock;
// any thread.
Result<std::string> read_workspace_text(const std::string& path);

// The commands; each answers an object with sorted keys or its error text.
CommandResult<nlohmann::json> read_file(AppState& state, const std::string& workspace_id, const std::string& file_path);
CommandResult<nlohmann::json> write_file(AppState& state, const std::string& workspace_id, const std::string& file_path,
                                         const std::string& content);
CommandResult<nlohmann::json> list_files(AppState& state, const std::string& workspace_id,
                                         const std::optional<std::string>& directory, std::optional<bool> recursive);
CommandResult<nlohmann::json> delete_file(AppState& state, const std::string& workspace_id, const std::string& file_path);
CommandResult<nlohmann::json> get_workspace_stats(AppState& state, const std::string& workspace_id);

}  // namespace vyr::tools
