// The goal loop's four workspace file tools. Each holds the workspace lock from before its path is
// resolved until its text is made, and inside it calls only lock-free code: the resolver and the
// descriptor core (tools/workspace/workspace_fs.h), never a path text opened twice. Paths in the
// texts are the parameters as given. Each answers its text and whether it worked; every failure but
// "Directory not found: {directory}" is a text beginning "ERROR: ". Nothing is thrown but for
// memory. Any worker may call them.
#pragma once

#include <string>

#include "agents/agent_tools.h"

namespace vyr {

struct AppState;

// "File: {path} ({lines} lines, {bytes} bytes)\n\n{text}"; or "ERROR: File not found: {path}",
// "ERROR: Path is a directory: {path}", "ERROR: Failed to read file: {system text}".
AgentToolResult agent_read_file(AppState& state, const std::string& workspace_id, const std::string& file_path);

// Makes the missing parent folders, then writes content whole: "File written: {path} ({size} bytes)";
// or "ERROR: Failed to create parent dirs: {e}", "ERROR: Failed to write file: {e}".
AgentToolResult agent_write_file(AppState& state, const std::string& workspace_id, const std::string& file_path,
                                 const std::string& content);

// One level of the folder, in the order the system lists it: "[DIR] {name} (0 bytes)\n" for an entry
// that is a folder (links followed), else "[FILE] {name} ({own size} bytes)\n"; or "Directory is empty:
// {directory}". Fails with "Directory not found: {directory}" (no prefix) when the folder's metadata
// cannot be read, or "ERROR: Failed to list files: {e}" when it cannot be opened as a folder.
AgentToolResult agent_list_files(AppState& state, const std::string& workspace_id, const std::string& directory);

// Removes a file, or a folder with everything in it ("." removes the workspace folder itself):
// "File deleted: {path}" / "Directory deleted: {path}"; or "ERROR: File path is required" for an
// empty path (before anything else), "ERROR: File not found: {path}", "ERROR: Failed to delete
// file: {e}" / "ERROR: Failed to delete directory: {e}".
AgentToolResult agent_delete_file(AppState& state, const std::string& workspace_id, const std::string& file_path);

}  // namespace vyr
