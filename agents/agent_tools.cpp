#include "agents/agent_tools.h"

#include <exception>
#include <optional>
#include <utility>

#include "agents/agent_file_tools.h"
#include "app/app_state.h"
#include "base/json_read.h"
#include "base/random_id.h"
#include "base/result.h"
#include "base/text.h"
#include "base/time.h"
#include "base/unicode.h"
#include "ipc/command_registry.h"
#include "tools/code/git_tools.h"
#include "tools/code/package_tools.h"
#include "tools/workspace/docker_tools.h"
#include "tools/workspace/sandbox.h"
#include "tools/workspace/terminal.h"

namespace vyr {
namespace {

using nlohmann::json;
namespace jr = json_read;

std::string error(std::string text) { return "ERROR: " + std::move(text); }

// Compact JSON; invalid UTF-8 in a text becomes U+FFFD.
std::string compact(const json& value) { return value.dump(-1, ' ', false, json::error_handler_t::replace); }

// The model's parameters. A value of the wrong JSON type reads as absent; nothing here throws but
// for memory.
class Params {
 public:
  explicit Params(const json& params) : params_(params) {}

  // A JSON string, "" included; else none.
  std::optional<std::string> opt_text(const char* key) const {
    return read<std::string>(key, [](const json& v) { return jr::read_string(v, jr::StringContent::Shown); });
  }
  std::string text(const char* key, std::string fallback = "") const {
    return opt_text(key).value_or(std::move(fallback));
  }
  std::optional<bool> boolean(const char* key) const {
    return read<bool>(key, [](const json& v) { return jr::read_bool(v); });
  }
  // A non-negative integer within 64 bits: -5, 2.5 and 1e3 read as absent.
  std::optional<std::uint64_t> count(const char* key) const {
    return read<std::uint64_t>(key, [](const json& v) { return jr::read_u64(v); });
  }
  // The string elements of an array, in order; no array gives none.
  std::vector<std::string> texts(const char* key) const {
    std::vector<std::string> out;
    const json* v = find(key);
    if (!v || !v->is_array()) return out;
    for (const json& e : *v) {
      if (e.is_string()) out.push_back(e.get<std::string>());
    }
    return out;
  }
  // The value as passed, null included; none when the key is missing.
  const json* value(const char* key) const { return find(key); }

 private:
  const json* find(const char* key) const {
    if (!params_.is_object()) return nullptr;
    const auto it = params_.find(key);
    return it == params_.end() ? nullptr : &*it;
  }
  template <class T, class Read>
  std::optional<T> read(const char* key, Read read_value) const {
    const json* v = find(key);
    if (!v) return std::nullopt;
    try {
      return read_value(*v);
    } catch (const jr::ReadError&) {
      return std::nullopt;
    }
  }
  const json& params_;
};

// A field of a record answered by a connector row: its text, none when absent, null or no string.
std::optional<std::string> field_text(const json& record, const char* key) {
  const auto it = record.find(key);
  if (it == record.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

bool field_true(const json& record, const char* key) {
  const auto it = record.find(key);
  return it != record.end() && it->is_boolean() && it->get<bool>();
}

// A number field as written in the record ("0" when absent or no number).
std::string field_number(const json& record, const char* key) {
  const auto it = record.find(key);
  return it != record.end() && it->is_number() ? it->dump() : "0";
}

// Runs the body that the registry holds for a connector row, on this thread, as the page's call
// would: the answer's record (an object; {} for anything else), or the row's error text.
Result<json> call_connector(const CommandRegistry& registry, std::size_t row, AppState& state, json payload) {
  const std::string_view name = kCommands[row].name;
  const auto* body = registry.body(row);
  if (!body) return Failure{not_found_text(name)};
  Payload carried = std::move(payload);
  CallInputs in{.state = &state, .payload = &carried};
  Answer answer = (*body)(in);
  if (!answer.ok) return Failure{std::move(answer.text)};
  Result<json> record = jr::parse_json_text(answer.text);
  if (!record.ok()) return Failure{"Command " + std::string(name) + " answered no JSON: " + record.error()};
  if (!record.value().is_object()) return json::object();
  return record;
}

std::string execute_code(const Params& p, const std::string& workspace_id) {
  tools::SandboxRequest request{p.text("code"), p.opt_text("language"), workspace_id, p.count("timeoutMs")};
  Result<tools::ExecutionResult> run = tools::run_sandboxed_code(request);
  if (!run.ok()) return error(run.error());
  const tools::ExecutionResult& r = run.value();
  std::string out = "Status: " + r.status + " (" + std::to_string(r.execution_time_ms) + "ms)\n";
  if (!r.stdout_text.empty()) out += "stdout:\n" + r.stdout_text + "\n";
  if (!r.stderr_text.empty()) out += "stderr:\n" + r.stderr_text + "\n";
  if (r.signal) out += "signal: " + *r.signal + "\n";
  return out;
}

std::string git_status(const Params& p) {
  auto status = code_tools::git_status_of_repo(p.opt_text("repoPath"));
  return status.ok() ? compact(status.value()) : error(status.error().message);
}

std::string git_diff(const Params& p) {
  auto diff = code_tools::git_diff_of_repo(p.opt_text("repoPath"), p.boolean("staged"), p.opt_text("filePath"));
  return diff.ok() ? std::move(diff).value() : error(diff.error().message);
}

std::string git_commit(const Params& p) {
  const std::string message = p.text("message");
  if (trim_white_space(message).empty()) return error("Commit message is required");
  auto commit = code_tools::git_commit_in_repo(p.opt_text("repoPath"), message);
  return commit.ok() ? compact(commit.value()) : error(commit.error().message);
}

// Records a session without starting anything: no process, no terminal, no limit.
std::string terminal_start(const Params& p, AppState& state) {
  const std::string session_type = p.text("sessionType", "bash");
  auto record = std::make_shared<TerminalSession>();
  record->session_id = random_id("term_");
  record->session_type = session_type;
  record->started_at = now_unix_ms();
  record->command = terminal_command(session_type, p.opt_text("command"));
  record->is_alive = true;
  const std::string id = record->session_id;
  state.sessions->with([&](SessionMap& sessions) { sessions[id] = std::move(record); });
  return "Terminal session started: " + id + " (type: " + session_type + ")";
}

// Looks the session up and writes nothing.
std::string terminal_send(const Params& p, AppState& state) {
  const std::string id = p.text("sessionId");
  const std::string input = p.text("input");
  std::optional<bool> alive = state.sessions->with([&](const SessionMap& sessions) -> std::optional<bool> {
    const auto it = sessions.find(id);
    if (it == sessions.end()) return std::nullopt;
    return it->second->is_alive;
  });
  if (!alive) return error("Session " + id + " not found");
  if (!*alive) return error("Session " + id + " is not alive");
  return "Sent input to session " + id + ": " + input + " (Note: full PTY I/O not yet wired; this is a placeholder)";
}

std::string browser_navigate(const Params& p, AppState& state, const CommandRegistry& registry) {
  const std::string url = p.text("url");
  if (url.empty()) return error("URL is required");
  json payload = json::object();
  payload["url"] = url;
  Result<json> page = call_connector(registry, command_index("browser_navigate"), state, std::move(payload));
  if (!page.ok()) return error(page.error());
  const json& r = page.value();
  if (!field_true(r, "success")) return error("Navigation failed: " + field_text(r, "error").value_or("unknown"));
  return "Title: " + field_text(r, "title").value_or("Unknown") + "\nURL: " + field_text(r, "url").value_or("") +
         "\nPreview: " + field_text(r, "body_preview").value_or("(no content)");
}

std::string browser_screenshot(const Params& p, AppState& state, const CommandRegistry& registry) {
  const std::string url = p.text("url");
  if (url.empty()) return error("URL is required");
  json payload = json::object();
  payload["fullPage"] = p.boolean("fullPage").value_or(false);
  payload["url"] = url;
  Result<json> shot = call_connector(registry, command_index("browser_screenshot"), state, std::move(payload));
  if (!shot.ok()) return error(shot.error());
  const json& r = shot.value();
  if (!field_true(r, "success")) return error("Screenshot failed: " + field_text(r, "error").value_or("unknown"));
  const std::size_t length = field_text(r, "screenshot_base64").value_or("").size();
  return "Screenshot captured: " + std::to_string(length) + " bytes (base64)";
}

// Always read-only, whatever the model asks: text the agent reads from pages or files must not be
// able to turn writes on.
std::string oracle_query(const Params& p, AppState& state, const CommandRegistry& registry) {
  const std::string sql = p.text("sql");
  if (sql.empty()) return error("SQL query is required");
  json payload = json::object();
  if (const json* connection = p.value("connection")) payload["connection"] = *connection;
  payload["isReadOnly"] = true;
  payload["sql"] = sql;
  Result<json> query = call_connector(registry, command_index("oracle_query"), state, std::move(payload));
  if (!query.ok()) return error(query.error());
  const json& r = query.value();
  if (!field_true(r, "success")) return error("Query failed: " + field_text(r, "error").value_or("unknown"));
  std::vector<std::string> columns;
  if (const auto it = r.find("columns"); it != r.end() && it->is_array()) {
    for (const json& c : *it) {
      if (c.is_string()) columns.push_back(c.get<std::string>());
    }
  }
  return "Query returned " + field_number(r, "row_count") + " rows with columns: " + list_form(columns) +
         "\nExecution time: " + field_number(r, "execution_time_ms") + "ms";
}

std::string docker_execute(const Params& p) {
  const std::string image = p.text("image");
  if (image.empty()) return error("Docker image is required");
  auto run = tools::run_docker_container(image, p.texts("command"), p.opt_text("memoryLimit"), p.opt_text("cpuLimit"),
                                         p.count("timeoutSecs"));
  return run.ok() ? compact(run.value()) : error(run.error());
}

std::string install_package(const Params& p, const std::string& workspace_id) {
  const std::vector<std::string> packages = p.texts("packages");
  if (packages.empty()) return error("No packages specified");
  auto install = code_tools::install_packages(p.text("manager"), packages, workspace_id);
  if (!install.ok()) return error(install.error().message);
  const code_tools::PackageInstallResult& r = install.value();
  if (!r.success) return error("Install failed: " + r.stderr_text);
  return "Installed packages via " + r.manager + ": " + list_form(r.packages) + "\nstdout: " + r.stdout_text;
}

std::string dispatch(const std::string& name, const Params& p, AppState& state, const CommandRegistry& registry) {
  const std::string workspace_id = p.text("workspaceId", "default");
  if (name == "execute_code") return execute_code(p, workspace_id);
  if (name == "read_file") return agent_read_file(state, workspace_id, p.text("filePath"));
  if (name == "write_file") return agent_write_file(state, workspace_id, p.text("filePath"), p.text("content"));
  if (name == "list_files") return agent_list_files(state, workspace_id, p.text("directory", "."));
  if (name == "delete_file") return agent_delete_file(state, workspace_id, p.text("filePath"));
  if (name == "git_status") return git_status(p);
  if (name == "git_diff") return git_diff(p);
  if (name == "git_commit") return git_commit(p);
  if (name == "terminal_start") return terminal_start(p, state);
  if (name == "terminal_send") return terminal_send(p, state);
  if (name == "browser_navigate") return browser_navigate(p, state, registry);
  if (name == "browser_screenshot") return browser_screenshot(p, state, registry);
  if (name == "oracle_query") return oracle_query(p, state, registry);
  if (name == "docker_execute") return docker_execute(p);
  if (name == "install_package") return install_package(p, workspace_id);
  return error("Unknown tool: " + name);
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

std::string run_agent_tool(const std::string& name, const nlohmann::json& params, AppState& state,
                           const CommandRegistry& registry) {
  std::string out;
  try {
    out = dispatch(name, Params(params), state, registry);
  } catch (const std::exception& e) {
    out = error(e.what());
  } catch (...) {
    out = error("Tool " + name + " failed");
  }
  // The text goes into JSON and to the provider: it must be UTF-8.
  return is_valid_utf8(out) ? out : lossy_utf8(out);
}

}  // namespace vyr
