// Attaches the code tools' command bodies to the command table: git_status, git_diff, git_log,
// git_branch, git_add, git_commit, compute_diff_command, apply_edit_command, index_codebase_command,
// search_codebase_command, install_package, list_installed and check_manager.
#pragma once

namespace vyr {

class CommandRegistry;

// Registers the thirteen bodies. Throws std::logic_error when one of them is already registered or
// the registry is sealed. Call during start-up, before the registry is sealed.
void register_code_commands(CommandRegistry& registry);

}  // namespace vyr
