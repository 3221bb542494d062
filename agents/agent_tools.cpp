#include "agents/agent_tools.h"

#include <exception>
#include <optional>
#include <utility>

#include "agents/agent_file_tools.h"
#include "app/app_state.h"
#include "base/json_read.h"
#include "base/result.h"
#include "base/text.h"
#include "base/unicode.h"
#include "tools/code/git_tools.h"
#include "tools/code/package_tools.h"
#include "tools/workspace/docker_tools.h"
#include "tools/workspace/sandbox.h"
#include "tools/workspace/terminal.h"

namespace vyr {
namespace {

using nlohmann::json;
namespace jr = json_read;

// Compact JSON; invalid UTF-8 in a text becomes U+FFFD.
std::string compact(const json& value) { return value.dump(-1, ' ', false, json::error_handler_t::replace); }

// The model's parameters. A value of the wrong JSON type reads as absent; nothing here throws but
// for memory.
class Params {
 public:
  explicit Params(const json& params) : params_(params) {}

  // A JSON string, "" included; else none.
  std::optional<std::string> opt_text(const char* key) const { return jr::lenient_member<std::string>(params_, key); }
  std::string text(const char* key, std::string fallback = "") const {
    return opt_text(key).value_or(std::move(fallback));
  }
  std::optional<bool> boolean(const char* key) const { return jr::lenient_member<bool>(params_, key); }
  // A non-negative integer within 64 bits: -5, 2.5 and 1e3 read as absent.
  std::optional<std::uint64_t> count(const char* key) const { return jr::lenient_member<std::uint64_t>(params_, key); }
  // The string elements of an array, in order; no array gives none.
  std::vector<std::string> texts(const char* key) const { return jr::lenient_string_list(params_, key); }
  // The value as passed, null included; none when the key is missing.
  const json* value(const char* key) const { return jr::find_member(params_, key); }

 private:
  const json& params_;
};

// Works when the code ran and ended by itself with status 0: a refusal, a time-out, a signal or another
// status is a failure.
AgentToolResult execute_code(const Params& p, const std::string& workspace_id) {
  workspace::SandboxRequest request{p.text("code"), p.opt_text("language"), workspace_id, p.count("timeoutMs")};
  Result<workspace::ExecutionResult> run = workspace::run_sandboxed_code(request);
  if (!run.ok()) return tool_error(run.error());
  const workspace::ExecutionResult& r = run.value();
  std::string out = "Status: " + r.status + " (" + std::to_string(r.execution_time_ms) + "ms)\n";
  if (!r.stdout_text.empty()) out += "stdout:\n" + r.stdout_text + "\n";
  if (!r.stderr_text.empty()) out += "stderr:\n" + r.stderr_text + "\n";
  if (r.signal) out += "signal: " + *r.signal + "\n";
  return {std::move(out), r.exit_code == 0 && !r.signal};
}

AgentToolResult git_status(const Params& p) {
  auto status = code::git_status_of_repo(p.opt_text("repoPath"));
  if (!status.ok()) return tool_error(status.error().message);
  return {compact(status.value()), true};
}

AgentToolResult git_diff(const Params& p) {
  auto diff = code::git_diff_of_repo(p.opt_text("repoPath"), p.boolean("staged"), p.opt_text("filePath"));
  if (!diff.ok()) return tool_error(diff.error().message);
  return {std::move(diff).value(), true};
}

AgentToolResult git_commit(const Params& p) {
  const std::string message = p.text("message");
  if (trim_white_space(message).empty()) return tool_error("Commit message is required");
  auto commit = code::git_commit_in_repo(p.opt_text("repoPath"), message);
  if (!commit.ok()) return tool_error(commit.error().message);
  return {compact(commit.value()), true};
}

// Records a placeholder session without starting anything: no process, no terminal, no limit, and
// no room taken from the Terminal tab.
AgentToolResult terminal_start(const Params& p, AppState& state) {
  const std::string session_type = p.text("sessionType", "bash");
  const std::string id = add_placeholder_session(state, session_type, p.opt_text("command"));
  return {"Terminal session started: " + id + " (type: " + session_type + ")", true};
}

// Looks the session up and writes nothing.
AgentToolResult terminal_send(const Params& p, AppState& state) {
  const std::string id = p.text("sessionId");
  const std::string input = p.text("input");
  std::optional<bool> alive = state.sessions->with([&](const SessionMap& sessions) -> std::optional<bool> {
    const auto it = sessions.find(id);
    if (it == sessions.end()) return std::nullopt;
    return it->second->is_alive;
  });
  if (!alive) return tool_error("Session " + id + " not found");
  if (!*alive) return tool_error("Session " + id + " is not alive");
  return {"Sent input to session " + id + ": " + input + " (Note: full PTY I/O not yet wired; this is a placeholder)",
          true};
}

AgentToolResult browser_navigate(const Params& p, AppState& state, const AgentConnectors& connectors) {
  const std::string url = p.text("url");
  if (url.empty()) return tool_error("URL is required");
  CommandResult<BrowserResult> page = navigate_page(state.browser, url, connectors.browser);
  if (!page.ok()) return tool_error(page.error().message);
  const BrowserResult& r = page.value();
  if (!r.success) return tool_error("Navigation failed: " + r.error.value_or("unknown"));
  return {"Title: " + r.title.value_or("Unknown") + "\nURL: " + r.url.value_or("") +
              "\nPreview: " + r.body_preview.value_or("(no content)"),
          true};
}

AgentToolResult browser_screenshot(const Params& p, AppState& state, const AgentConnectors& connectors) {
  const std::string url = p.text("url");
  if (url.empty()) return tool_error("URL is required");
  CommandResult<BrowserResult> shot =
      capture_page(state.browser, url, p.boolean("fullPage").value_or(false), connectors.browser);
  if (!shot.ok()) return tool_error(shot.error().message);
  const BrowserResult& r = shot.value();
  if (!r.success) return tool_error("Screenshot failed: " + r.error.value_or("unknown"));
  const std::size_t length = r.screenshot_base64 ? r.screenshot_base64->size() : 0;
  return {"Screenshot captured: " + std::to_string(length) + " bytes (base64)", true};
}

// Always read-only, whatever the model asks: text the agent reads from pages or files must not be
// able to turn writes on.
AgentToolResult oracle_query(const Params& p, const AgentConnectors& connectors) {
  const std::string sql = p.text("sql");
  if (sql.empty()) return tool_error("SQL query is required");
  std::optional<json> connection;
  if (const json* given = p.value("connection")) connection = *given;
  CommandResult<OracleQueryResult> query = run_oracle_query(sql, connection, true, connectors.oracle);
  if (!query.ok()) return tool_error(query.error().message);
  const OracleQueryResult& r = query.value();
  if (!r.success) return tool_error("Query failed: " + r.error.value_or("unknown"));
  return {"Query returned " + std::to_string(r.row_count) + " rows with columns: " + list_form(r.columns) +
              "\nExecution time: " + std::to_string(r.execution_time_ms) + "ms",
          true};
}

// Works when the container's run says so.
AgentToolResult docker_execute(const Params& p) {
  const std::string image = p.text("image");
  if (image.empty()) return tool_error("Docker image is required");
  auto run = workspace::run_docker_container(image, p.texts("command"), p.opt_text("memoryLimit"), p.opt_text("cpuLimit"),
                                         p.count("timeoutSecs"));
  if (!run.ok()) return tool_error(run.error());
  return {compact(run.value()), jr::lenient_member<bool>(run.value(), "success").value_or(false)};
}

AgentToolResult install_package(const Params& p, const std::string& workspace_id) {
  const std::vector<std::string> packages = p.texts("packages");
  if (packages.empty()) return tool_error("No packages specified");
  auto install = code::install_packages(p.text("manager"), packages, workspace_id);
  if (!install.ok()) return tool_error(install.error().message);
  const code::PackageInstallResult& r = install.value();
  if (!r.success) return tool_error("Install failed: " + r.stderr_text);
  return {"Installed packages via " + r.manager + ": " + list_form(r.packages) + "\nstdout: " + r.stdout_text, true};
}

// A model that writes a file's content as JSON (an object, say) must not get an empty file back:
// only text, null or nothing is taken, the last two as the empty text.
AgentToolResult write_file(const Params& p, AppState& state, const std::string& workspace_id) {
  const json* content = p.value("content");
  if (content && !content->is_string() && !content->is_null()) return tool_error("content must be text");
  return agent_write_file(state, workspace_id, p.text("filePath"), p.text("content"));
}

AgentToolResult dispatch(const std::string& name, const Params& p, AppState& state, const AgentConnectors& connectors) {
  const std::string workspace_id = p.text("workspaceId", "default");
  if (name == "execute_code") return execute_code(p, workspace_id);
  if (name == "read_file") return agent_read_file(state, workspace_id, p.text("filePath"));
  if (name == "write_file") return write_file(p, state, workspace_id);
  if (name == "list_files") return agent_list_files(state, workspace_id, p.text("directory", "."));
  if (name == "delete_file") return agent_delete_file(state, workspace_id, p.text("filePath"));
  if (name == "git_status") return git_status(p);
  if (name == "git_diff") return git_diff(p);
  if (name == "git_commit") return git_commit(p);
  if (name == "terminal_start") return terminal_start(p, state);
  if (name == "terminal_send") return terminal_send(p, state);
  if (name == "browser_navigate") return browser_navigate(p, state, connectors);
  if (name == "browser_screenshot") return browser_screenshot(p, state, connectors);
  if (name == "oracle_query") return oracle_query(p, connectors);
  if (name == "docker_execute") return docker_execute(p);
  if (name == "install_package") return install_package(p, workspace_id);
  return tool_error("Unknown tool: " + name);
}

}  // namespace

std::string list_form(const std::vector<std::string>& texts) {
  std::string out = "[";
  for (std::size_t i = 0; i < texts.size(); ++i) {
    if (i) out += ", ";
    out += debug_quote_unicode(texts[i]);
  }
  return out + "]";
}

AgentToolResult run_agent_tool(const std::string& name, const nlohmann::json& params, AppState& state,
                               const AgentConnectors& connectors) {
  AgentToolResult out;
  try {
    out = dispatch(name, Params(params), state, connectors);
  } catch (const std::exception& e) {
    out = tool_error(e.what());
  } catch (...) {
    out = tool_error("Tool " + name + " failed");
  }
  // The text goes into JSON and to the provider: it must be UTF-8.
  if (!is_valid_utf8(out.text)) out.text = lossy_utf8(out.text);
  return out;
}

}  // namespace vyr
