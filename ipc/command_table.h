// The table of every IPC command the page may call: its name, whether its body borrows AppState,
// whether it takes the application handle or the calling window, and its JSON arguments (key and
// kind) in the order they are taken. The table is fixed at compile time; bodies attach to its rows
// through CommandRegistry.
//
// Each section below names the file that holds its rows' body functions, one section per file. A
// module's registrar, `register_<module>_commands` in `<module>_commands.cpp` beside that file,
// attaches each row to its body function with one call.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <string_view>

namespace vyr {

// What JSON an argument accepts (see command_args.h for the exact rules and texts).
enum class ArgKind : std::uint8_t {
  String,    // a JSON string
  Bool,      // true or false
  Uint,      // a non-negative integer within 64 bits
  Port,      // an integer 0..65535
  List,      // an array of strings
  Json,      // any JSON value
  Messages,  // chat messages; read by the AI brain's reader
  Edits,     // text edits; read by the line-edit tool's reader
  Config,    // the AI configuration; read by the AI configuration reader
};

struct ArgDecl {
  std::string_view key;  // camelCase, exactly as the page sends it
  ArgKind kind = ArgKind::String;
  bool optional = false;  // an absent key or null reads as absent
};

// What a body receives from the request besides AppState and its JSON arguments.
enum class HandleArg : std::uint8_t { None, App, Window };

inline constexpr std::size_t kMaxCommandArgs = 7;

struct CommandRow {
  std::string_view name;
  bool state = false;
  HandleArg handle = HandleArg::None;
  std::size_t arg_count = 0;
  std::array<ArgDecl, kMaxCommandArgs> args{};

  constexpr CommandRow(std::string_view n, bool s, HandleArg h, std::initializer_list<ArgDecl> a)
      : name(n), state(s), handle(h), arg_count(a.size()) {
    std::size_t i = 0;
    for (const ArgDecl& arg : a) args[i++] = arg;
  }
};

namespace command_table_detail {
inline constexpr bool S = true;   // borrows AppState
inline constexpr bool N = false;  // does not
inline constexpr HandleArg H0 = HandleArg::None;
inline constexpr ArgDecl str(std::string_view k) { return {k, ArgKind::String, false}; }
inline constexpr ArgDecl opt_str(std::string_view k) { return {k, ArgKind::String, true}; }
inline constexpr ArgDecl opt_bool(std::string_view k) { return {k, ArgKind::Bool, true}; }
inline constexpr ArgDecl opt_uint(std::string_view k) { return {k, ArgKind::Uint, true}; }
inline constexpr ArgDecl opt_port(std::string_view k) { return {k, ArgKind::Port, true}; }
inline constexpr ArgDecl list(std::string_view k) { return {k, ArgKind::List, false}; }
inline constexpr ArgDecl opt_list(std::string_view k) { return {k, ArgKind::List, true}; }
inline constexpr ArgDecl json(std::string_view k) { return {k, ArgKind::Json, false}; }
inline constexpr ArgDecl opt_json(std::string_view k) { return {k, ArgKind::Json, true}; }
inline constexpr ArgDecl messages(std::string_view k) { return {k, ArgKind::Messages, false}; }
inline constexpr ArgDecl edits(std::string_view k) { return {k, ArgKind::Edits, false}; }
inline constexpr ArgDecl config(std::string_view k) { return {k, ArgKind::Config, false}; }
}  // namespace command_table_detail

// clang-format off
inline constexpr auto kCommands = [] {
  using namespace command_table_detail;
  const HandleArg App = HandleArg::App;
  const HandleArg Win = HandleArg::Window;
  return std::to_array<CommandRow>({
    // Settings: app/settings_commands.cpp
    {"get_config", S, H0, {}},
    {"update_config", S, H0, {json("updates")}},
    // Status: app/status_commands.cpp
    {"get_agent_status", S, H0, {}},
    {"get_capabilities", N, H0, {}},
    // AI chat: ai_brain/chat_commands.cpp
    {"ai_chat", S, H0, {messages("messages")}},
    {"ai_chat_stream", S, App, {messages("messages")}},
    // AI configuration: ai_brain/config_commands.cpp
    {"get_ai_config", S, H0, {}},
    {"save_ai_config", S, H0, {config("config")}},
    {"test_ai_connection", S, H0, {str("providerName")}},
    // Test generation: ai_brain/test_generation.cpp
    {"generate_tests", S, H0, {str("filePath"), str("language"), str("testFramework"), opt_str("style")}},
    // Code execution: tools/workspace/sandbox.cpp
    {"execute_code", N, H0, {str("code"), opt_str("language"), str("workspaceId"), opt_uint("timeoutMs")}},
    {"execute_code_stream", N, Win, {str("code"), opt_str("language"), str("workspaceId")}},
    // Runtimes: tools/workspace/runtime_probe.cpp
    {"check_runtimes", N, H0, {}},
    {"get_runtime_info", N, H0, {}},
    // Workspace files: tools/workspace/workspace_files.cpp
    {"read_file", S, H0, {str("workspaceId"), str("filePath")}},
    {"write_file", S, H0, {str("workspaceId"), str("filePath"), str("content")}},
    {"list_files", S, H0, {str("workspaceId"), opt_str("directory"), opt_bool("recursive")}},
    {"delete_file", S, H0, {str("workspaceId"), str("filePath")}},
    {"get_workspace_stats", S, H0, {str("workspaceId")}},
    // Terminal sessions: tools/workspace/terminal.cpp
    {"start_session", S, H0, {str("sessionType"), opt_str("command")}},
    {"send_input", S, H0, {str("sessionId"), str("input")}},
    {"kill_session", S, H0, {str("sessionId")}},
    {"list_sessions", S, H0, {}},
    {"get_session_output", S, H0, {str("sessionId")}},
    // Docker: tools/workspace/docker_tools.cpp
    {"docker_execute", N, H0, {str("image"), list("command"), opt_str("memoryLimit"), opt_str("cpuLimit"), opt_uint("timeoutSecs")}},
    {"docker_status", N, H0, {}},
    {"docker_list_containers", N, H0, {}},
    // Git: tools/code/git_tools.cpp
    {"git_status", N, H0, {opt_str("repoPath")}},
    {"git_diff", N, H0, {opt_str("repoPath"), opt_bool("staged"), opt_str("filePath")}},
    {"git_log", N, H0, {opt_str("repoPath"), opt_uint("maxCount"), opt_bool("oneline")}},
    {"git_branch", N, H0, {opt_str("repoPath"), opt_str("action"), opt_str("branchName")}},
    {"git_add", N, H0, {opt_str("repoPath"), list("files")}},
    {"git_commit", N, H0, {opt_str("repoPath"), str("message")}},
    // Line diff: tools/code/line_diff.cpp
    {"compute_diff_command", N, H0, {str("original"), str("modified"), opt_uint("contextLines")}},
    // Line edits: tools/code/line_edits.cpp
    {"apply_edit_command", S, H0, {str("workspaceId"), str("filePath"), edits("edits")}},
    // Code index: tools/code/code_index.cpp
    {"index_codebase_command", N, H0, {str("path"), opt_list("filePatterns")}},
    {"search_codebase_command", N, H0, {str("query"), opt_uint("limit")}},
    // Packages: tools/code/package_tools.cpp
    {"install_package", N, H0, {str("manager"), list("packages"), opt_str("workspaceId")}},
    {"list_installed", N, H0, {str("manager")}},
    {"check_manager", N, H0, {}},
    // ERP connection and schema: connectors/erp/erp_schema.cpp
    {"erp_connect", N, H0, {str("erpType"), str("host"), opt_port("port"), str("service"), str("user"), str("password"), opt_str("label")}},
    {"erp_discover_schema", N, H0, {json("connection"), opt_str("schemaName")}},
    // ERP role analysis: connectors/erp/role_analysis.cpp
    {"erp_role_analysis", S, H0, {json("connection"), str("role")}},
    // Oracle queries: connectors/oracle/query_runner.cpp
    {"oracle_query", N, H0, {str("sql"), opt_json("connection"), opt_bool("isReadOnly")}},
    {"oracle_test_connection", N, H0, {str("host"), opt_port("port"), str("service"), str("user"), str("password")}},
    // Oracle tables: connectors/oracle/oracle_tables.cpp
    {"oracle_list_tables", N, H0, {json("connection")}},
    {"oracle_describe_table", N, H0, {str("tableName"), json("connection")}},
    // Browser: connectors/browser/browser_session.cpp
    {"browser_navigate", S, H0, {str("url")}},
    {"browser_click", S, H0, {str("url"), str("selector")}},
    {"browser_type", S, H0, {str("url"), str("selector"), str("text")}},
    {"browser_screenshot", S, H0, {str("url"), opt_bool("fullPage")}},
    {"browser_extract_content", S, H0, {str("url"), opt_list("selectors")}},
    // Goal loop: agents/goal_loop.cpp
    {"execute_goal_command", S, H0, {str("goal"), opt_uint("maxIterations")}},
    // Background agents: agents/background_agents.cpp
    {"start_agent", S, H0, {str("agentId"), opt_str("name"), str("goal"), opt_uint("maxIterations")}},
    {"pause_agent", S, H0, {str("agentId")}},
    {"resume_agent", S, H0, {str("agentId")}},
    {"stop_agent", S, H0, {str("agentId")}},
    {"list_agents", S, H0, {}},
    {"get_agent_state", S, H0, {str("agentId")}},
    // WebSocket server: services/websocket/ws_server.cpp
    {"ws_start_server", S, H0, {opt_port("port")}},
    {"ws_stop_server", S, H0, {}},
    {"ws_get_connections", S, H0, {}},
    {"ws_broadcast", S, H0, {str("message")}},
    // Command policy: services/security/command_policy.cpp
    {"check_command_safety", N, H0, {str("command"), opt_str("language")}},
    {"audit_command", N, H0, {str("command"), opt_str("userId"), opt_str("sourceIp")}},
    {"get_security_policy", N, H0, {}},
    // Audit log: services/security/audit_log.cpp
    {"get_audit_log", N, H0, {opt_uint("limit"), opt_str("severity")}},
    {"export_audit_log_siem", N, H0, {opt_str("severity")}},
    // Telemetry: services/telemetry/telemetry_store.cpp
    {"record_event", N, H0, {str("eventType"), opt_json("data")}},
    {"get_telemetry_summary", N, H0, {}},
    // Cloud account: services/cloud/cloud.cpp
    {"cloud_login", S, H0, {str("email"), str("password")}},
    {"cloud_logout", S, H0, {}},
    {"cloud_sync_settings", S, H0, {}},
    {"cloud_send_telemetry", S, H0, {str("eventType"), json("data")}},
    // Updater: services/updater/updater.cpp
    {"check_for_updates", N, App, {}},
    {"install_update", N, App, {}},
  });
}();
// clang-format on

inline constexpr std::size_t kCommandCount = kCommands.size();
inline constexpr std::size_t kNoCommand = kCommandCount;
inline constexpr std::size_t kShortestCommandName = 7;
inline constexpr std::size_t kLongestCommandName = 23;

// The index of the row of rows named name, compared exactly (no trimming, no case folding), by a
// plain scan; rows.size() when no row has it. Pure.
template <std::size_t N>
constexpr std::size_t row_index(const std::array<CommandRow, N>& rows, std::string_view name) noexcept {
  for (std::size_t i = 0; i < N; ++i) {
    if (rows[i].name == name) return i;
  }
  return N;
}

// The row index of a name in kCommands; kNoCommand when no row has it. For compile-time checks;
// find_command() is the run-time lookup.
consteval std::size_t command_index(std::string_view name) { return row_index(kCommands, name); }

// The row index of name, or kNoCommand. Switches on the length (names outside 7..23 bytes are
// unknown at once), then compares the exact bytes against the names of that length with
// fixed-size compares. Allocates nothing and copies nothing. Pure and thread-safe.
std::size_t find_command(std::string_view name) noexcept;

// A command table as a type, what the registry and the dispatcher are built over
// (BasicCommandRegistry, BasicDispatcher): `rows`, a constexpr std::array<CommandRow, N>, and
// `find(name)`, the run-time lookup answering rows.size() for an unknown name (pure, thread-safe).
//
// The program's table: kCommands, looked up by find_command.
struct CommandTable {
  static constexpr const auto& rows = kCommands;
  static std::size_t find(std::string_view name) noexcept { return find_command(name); }
};

// A table of one's own rows, for tests that need commands of their own: Rows names a constexpr
// std::array<CommandRow, N> of static storage. Looked up by a plain scan; its names are not held to
// the program table's length range.
template <const auto& Rows>
struct RowTable {
  static constexpr const auto& rows = Rows;
  static std::size_t find(std::string_view name) noexcept { return row_index(Rows, name); }
};

}  // namespace vyr
