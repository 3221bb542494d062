/*
 * Binds each command name to a lambda whose parameters are the command's arguments, with
 * std::optional marking those a caller may leave out. Each lambda forwards its arguments to a code
 * tool function. Nothing runs here but registration; the tool functions do the work when a command
 * is called.
 */
#include "tools/code/code_commands.h"

#include "app/app_state.h"
#include "ipc/command_registry.h"
#include "tools/code/code_index.h"
#include "tools/code/git_tools.h"
#include "tools/code/line_diff.h"
#include "tools/code/line_edits.h"
#include "tools/code/package_tools.h"

namespace vyr {

void register_code_commands(CommandRegistry& registry) {
  using namespace code;
  using OptText = std::optional<std::string>;
  registry.add<"git_status">([](OptText repo) { return git_status_of_repo(repo); });
  registry.add<"git_diff">([](OptText repo, std::optional<bool> staged, OptText file) {
    return git_diff_of_repo(repo, staged, file);
  });
  registry.add<"git_log">([](OptText repo, std::optional<std::uint64_t> max_count, std::optional<bool>) {
    return git_log_of_repo(repo, max_count);
  });
  registry.add<"git_branch">([](OptText repo, OptText action, OptText name) { return git_branch_in_repo(repo, action, name); });
  registry.add<"git_add">([](OptText repo, std::vector<std::string> files) { return git_add_in_repo(repo, files); });
  registry.add<"git_commit">([](OptText repo, std::string message) { return git_commit_in_repo(repo, message); });
  registry.add<"compute_diff_command">([](std::string original, std::string modified, std::optional<std::uint64_t> context) {
    return compute_diff(original, modified, context);
  });
  // The only body that also receives the AppState; the edits are moved into the call instead of
  // copied.
  registry.add<"apply_edit_command">([](AppState& state, std::string workspace_id, std::string file_path,
                                        std::vector<TextEdit> edits) {
    return apply_edit_command(state, workspace_id, file_path, std::move(edits));
  });
  // Builds a new process-wide index that replaces the old one; a search returns an error until one
  // has been built.
  registry.add<"index_codebase_command">([](std::string path, std::optional<std::vector<std::string>> patterns) {
    return build_code_index(path, patterns);
  });
  registry.add<"search_codebase_command">([](std::string query, std::optional<std::uint64_t> limit) {
    return search_code_index(query, limit);
  });
  registry.add<"install_package">([](std::string manager, std::vector<std::string> packages, OptText workspace_id) {
    return install_packages(manager, packages, workspace_id);
  });
  registry.add<"list_installed">([](std::string manager) { return list_installed_packages(manager); });
  // Takes no arguments and reports on the package managers.
  registry.add<"check_manager">([]() { return check_package_managers(); });
}

}  // namespace vyr
