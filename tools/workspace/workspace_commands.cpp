/*
 * Binds each workspace command name to a lambda whose parameters, in order, are that command's
 * arguments. Each lambda only forwards those arguments to the function that does the work, so
 * behaviour and error texts live in the called tool, not here. Bodies that touch shared state (the
 * files and terminal sessions) take AppState& as their first parameter. The code runner, runtime
 * probe and Docker bodies take none. Registering the same name twice fails, so this runs once
 * during start-up.
 */
#include "tools/workspace/workspace_commands.h"

#include "app/app_state.h"
#include "ipc/command_registry.h"
#include "tools/workspace/docker_tools.h"
#include "tools/workspace/runtime_probe.h"
#include "tools/workspace/sandbox.h"
#include "tools/workspace/terminal.h"
#include "tools/workspace/workspace_files.h"

namespace vyr {

using std::optional;
using std::string;

void register_workspace_commands(CommandRegistry& registry) {
  registry.add<"execute_code">([](string code, optional<string> language, string workspace_id,
                                  optional<std::uint64_t> timeout_ms) {
    return workspace::execute_code(std::move(code), std::move(language), std::move(workspace_id), timeout_ms);
  });
  // The window handle parameter is accepted but not passed on; only the code, language and
  // workspace id reach execute_code_stream.
  registry.add<"execute_code_stream">([](std::shared_ptr<WindowHandle>, string code, optional<string> language,
                                         string workspace_id) {
    return workspace::execute_code_stream(std::move(code), language, std::move(workspace_id));
  });
  // The runtime probe bodies take no arguments and no state.
  registry.add<"check_runtimes">([]() { return workspace::check_runtimes(); });
  registry.add<"get_runtime_info">([]() { return workspace::runtime_info(); });

  // Each file body passes its AppState through, so the workspace root and lock come from the
  // shared state rather than from the caller's arguments.
  registry.add<"read_file">([](AppState& state, string workspace_id, string file_path) {
    return workspace::read_file(state, workspace_id, file_path);
  });
  registry.add<"write_file">([](AppState& state, string workspace_id, string file_path, string content) {
    return workspace::write_file(state, workspace_id, file_path, content);
  });
  registry.add<"list_files">([](AppState& state, string workspace_id, optional<string> directory,
                                optional<bool> recursive) {
    return workspace::list_files(state, workspace_id, directory, recursive);
  });
  registry.add<"delete_file">([](AppState& state, string workspace_id, string file_path) {
    return workspace::delete_file(state, workspace_id, file_path);
  });
  registry.add<"get_workspace_stats">([](AppState& state, string workspace_id) {
    return workspace::get_workspace_stats(state, workspace_id);
  });

  // The terminal functions are declared in namespace vyr itself rather than vyr::workspace, so
  // they are called unqualified.
  registry.add<"start_session">([](AppState& state, string session_type, optional<string> command) {
    return start_session(state, session_type, command);
  });
  registry.add<"send_input">([](AppState& state, string session_id, string input) {
    return send_input(state, session_id, input);
  });
  registry.add<"kill_session">([](AppState& state, string session_id) { return kill_session(state, session_id); });
  registry.add<"list_sessions">([](AppState& state) { return list_sessions(state); });
  registry.add<"get_session_output">([](AppState& state, string session_id) {
    return get_session_output(state, session_id);
  });

  // docker_execute takes its command as a list of strings; memory, cpus and timeout stay optional
  // and are forwarded unchanged.
  registry.add<"docker_execute">([](string image, std::vector<string> command, optional<string> memory,
                                    optional<string> cpus, optional<std::uint64_t> timeout) {
    return workspace::docker_execute(image, command, memory, cpus, timeout);
  });
  // The Docker status and listing bodies, like the runtime probe, take no arguments.
  registry.add<"docker_status">([]() { return workspace::docker_status(); });
  registry.add<"docker_list_containers">([]() { return workspace::docker_list_containers(); });
}

}  // namespace vyr
