// Git tools: libgit2 for reading a repository (status, history, branches, HEAD), the `git` program
// for the diff and every change (add, commit, checkout). Nothing is held between calls and nothing of
// AppState is touched; the repository folder is whatever the caller names ("." when absent).
//
// Every function is blocking and thread-safe; failures come back as the error text, never thrown.
// `env` is the environment for the `git` child (its PATH finds git); none means this process's own.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/result.h"
#include "ipc/command_result.h"
#include "platform/path_lookup.h"
#include "platform/process.h"

namespace vyr::code {

inline constexpr std::size_t kGitDiffMaxBytes = 10000;

// "Status(INDEX_NEW | WT_MODIFIED)": the flags masked to the thirteen known ones, in table order;
// "Status(0x0)" when none is left.
std::string git_status_text(unsigned flags);

// The diff answer for git's decoded output: "(no changes)" when empty; above kGitDiffMaxBytes bytes,
// cut back to the last character boundary at or before that byte, then "\n... (truncated)".
std::string shape_diff_text(std::string text);

// Done when name matches ^[a-zA-Z0-9][a-zA-Z0-9._/-]+$ as a whole ("ab\n" does not), else the
// failure "Invalid git identifier: {name}". Compiled at each call.
Status check_git_identifier(std::string_view name);

// {"branch", "count", "entries"} for the repository at repo_path (opened exactly there, no parent
// search), or "Not a git repo: {libgit2 text}" / the libgit2 text of a failing status list.
CommandResult<nlohmann::json> git_status_of_repo(const std::optional<std::string>& repo_path);

// `git diff [--staged] [-- file]` in the repository (opened first as a check). A file path beginning
// with "-" is refused before any child starts; git exiting non-zero fails with its error stream.
CommandResult<std::string> git_diff_of_repo(const std::optional<std::string>& repo_path, std::optional<bool> staged,
                                            const std::optional<std::string>& file_path, const Environment& env = std::nullopt);

// `git commit -m message` (message untrimmed) unless the message is blank ("Commit message
// required"); {"message", "success": true}, or "Commit failed: {stderr}" when git exits non-zero.
CommandResult<nlohmann::json> git_commit_in_repo(const std::optional<std::string>& repo_path, const std::string& message,
                                                 const Environment& env = std::nullopt);

// Up to min(max_count, 50) commits (10 when absent) from HEAD in libgit2's walk order, as
// CommitLogEntry records (hash, message, author, timestamp). An unborn HEAD fails with libgit2's text.
CommandResult<nlohmann::ordered_json> git_log_of_repo(const std::optional<std::string>& repo_path,
                                                      std::optional<std::uint64_t> max_count);

// "list"/"current" (the default): {"branches", "current"} of the local branches. "create": `git
// checkout -b NAME`, {"created": NAME}. "switch": `git checkout NAME --`, {"switched": NAME}. A
// failing git fails with its error stream; anything else is "Unknown action: {action}".
CommandResult<nlohmann::json> git_branch_in_repo(const std::optional<std::string>& repo_path,
                                                 const std::optional<std::string>& action,
                                                 const std::optional<std::string>& branch_name,
                                                 const Environment& env = std::nullopt);

// `git add FILES...` after refusing an empty list or a file that is empty or begins with "-";
// {"count", "staged"}; a failing git fails with its error stream.
CommandResult<nlohmann::json> git_add_in_repo(const std::optional<std::string>& repo_path,
                                              const std::vector<std::string>& files, const Environment& env = std::nullopt);

}  // namespace vyr::code
