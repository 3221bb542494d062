#include "connectors/oracle/query_runner.h"

#include <chrono>
#include <system_error>
#include <utility>

#include "base/json_read.h"
#include "base/json_write.h"
#include "base/text.h"
#include "base/unicode.h"
#include "platform/executable.h"
#include "platform/path_lookup.h"
#include "platform/process.h"

namespace vyr {
namespace {

using nlohmann::json;
using nlohmann::ordered_json;

constexpr std::uint16_t kDefaultPort = 1521;

// The request as the sidecar reads it: compact, raw UTF-8 (ill-formed bytes become U+FFFD), nothing
// after the closing brace. json keeps its keys sorted, which is the documents' order.
std::string request_text(const json& request) { return request.dump(-1, ' ', false, json::error_handler_t::replace); }

// One sidecar run with request on its standard input. The run ends at once when the request
// cannot be written.
ProcessResult run_sidecar(const std::filesystem::path& script, const std::string& request, const OracleLaunch& launch) {
  ProcessSpec spec;
  spec.program = launch.program ? *launch.program : find_program("node").value_or("node");
  spec.args = {script.string()};
  spec.input = request;
  spec.end_on_input_error = true;
  spec.max_capture = launch.max_capture;
  return run_process(spec);
}

// "256 MiB" for the bound, or its bytes where it is no whole number of MiB.
std::string bound_text(std::size_t bytes) {
  constexpr std::size_t kMiB = std::size_t{1} << 20;
  if (bytes % kMiB == 0) return std::to_string(bytes / kMiB) + " MiB";
  return std::to_string(bytes) + " bytes";
}

// The whole of stdout as one JSON document, or the fault that says why not (the text of the shared
// parse; "reply larger than N MiB" when it was cut at the bound).
Result<json> read_reply(const ProcessResult& run, const OracleLaunch& launch) {
  if (run.out_truncated) return Failure{"reply larger than " + bound_text(launch.max_capture)};
  json_read::TextLimits limits;
  limits.max_bytes = launch.max_capture;
  return json_read::parse_json_text(run.out, limits);
}

std::uint64_t elapsed_ms(std::chrono::steady_clock::time_point start) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

// The members of a query reply; a member missing or of another kind counts as absent.
OracleQueryResult read_query_reply(const json& reply) {
  OracleQueryResult r;
  if (!reply.is_object()) return r;
  if (const auto it = reply.find("success"); it != reply.end() && it->is_boolean()) r.success = it->get<bool>();
  if (const auto it = reply.find("rows"); it != reply.end() && it->is_array()) {
    r.rows.assign(it->begin(), it->end());
  }
  if (const auto it = reply.find("columns"); it != reply.end() && it->is_array()) {
    for (const json& c : *it) {
      if (c.is_string()) r.columns.push_back(c.get<std::string>());
    }
  }
  if (const auto it = reply.find("rowCount"); it != reply.end() && it->is_number_unsigned()) {
    r.row_count = it->get<std::uint64_t>();
  }
  if (const auto it = reply.find("error"); it != reply.end() && it->is_string()) r.error = it->get<std::string>();
  return r;
}

}  // namespace

void to_json(ordered_json& j, const OracleQueryResult& r) {
  j = ordered_json::object();
  j["success"] = r.success;
  ordered_json rows = ordered_json::array();
  for (const json& row : r.rows) rows.push_back(ordered_json(row));
  j["rows"] = std::move(rows);
  j["columns"] = r.columns;
  j["row_count"] = r.row_count;
  j["execution_time_ms"] = r.execution_time_ms;
  j["error"] = or_null<ordered_json>(r.error);
}

void to_json(ordered_json& j, const OracleConnectionInfo& r) {
  j = ordered_json::object();
  j["host"] = r.host;
  j["port"] = r.port;
  j["service"] = r.service;
  j["user"] = r.user;
  j["connected"] = r.connected;
  j["version"] = or_null<ordered_json>(r.version);
}

std::optional<std::filesystem::path> oracle_sidecar_script(const OracleLaunch& launch) {
  std::filesystem::path folder;
  if (launch.executable_dir) {
    folder = *launch.executable_dir;
  } else if (auto dir = executable_dir()) {
    folder = std::move(dir).value();
  }
  // No folder: the current one is never used in its place.
  if (folder.empty()) return std::nullopt;
  std::filesystem::path script = folder / "oracle-sidecar" / "oracle-connector.js";
  std::error_code ec;
  if (!std::filesystem::exists(script, ec) || ec) return std::nullopt;
  return script;
}

bool passes_read_only_guard(const std::string& sql) {
  const std::string upper = upper_full(trim_white_space(sql));
  return upper.starts_with("SELECT") || upper.starts_with("WITH");
}

CommandResult<OracleQueryResult> run_oracle_query(const std::string& sql, const std::optional<json>& connection,
                                                  std::optional<bool> read_only, const OracleLaunch& launch) {
  const auto start = std::chrono::steady_clock::now();
  const bool guarded = read_only.value_or(true);
  if (guarded && !passes_read_only_guard(sql)) return CommandError{"Only SELECT/WITH queries allowed in read-only mode"};
  const auto script = oracle_sidecar_script(launch);
  if (!script) return CommandError{"Oracle sidecar not found. Install Oracle Instant Client and oracledb."};

  json request = json::object();
  request["action"] = "query";
  request["connection"] = connection.value_or(json(nullptr));
  request["readOnly"] = guarded;
  request["sql"] = sql;
  const ProcessResult run = run_sidecar(*script, request_text(request), launch);
  if (run.spawn_error) return CommandError{"Failed to execute Oracle sidecar: " + system_error_text(run.spawn_error)};
  if (run.input_error) return CommandError{system_error_text(run.input_error)};
  if (run.wait_error) return CommandError{"Sidecar wait error: " + system_error_text(run.wait_error)};

  if (run.status != 0) {
    OracleQueryResult failed;
    failed.error = lossy_utf8(run.err);
    failed.execution_time_ms = elapsed_ms(start);
    return failed;
  }
  Result<json> reply = read_reply(run, launch);
  if (!reply) return CommandError{"Invalid sidecar output: " + reply.error()};
  OracleQueryResult result = read_query_reply(reply.value());
  result.execution_time_ms = elapsed_ms(start);
  return result;
}

CommandResult<OracleConnectionInfo> test_oracle_connection(const std::string& host, std::optional<std::uint16_t> port,
                                                           const std::string& service, const std::string& user,
                                                           const std::string& password, const OracleLaunch& launch) {
  const auto script = oracle_sidecar_script(launch);
  if (!script) return CommandError{"Oracle sidecar not found"};
  const std::uint16_t resolved = port.value_or(kDefaultPort);

  json request = json::object();
  request["action"] = "test";
  request["host"] = host;
  request["password"] = password;
  request["port"] = resolved;
  request["service"] = service;
  request["user"] = user;
  const ProcessResult run = run_sidecar(*script, request_text(request), launch);
  if (!run.ran()) return CommandError{system_error_text(run.error())};

  Result<json> reply = read_reply(run, launch);
  if (!reply) return CommandError{reply.error()};
  OracleConnectionInfo info{host, resolved, service, user, false, std::nullopt};
  const json& r = reply.value();
  if (r.is_object()) {
    if (const auto it = r.find("connected"); it != r.end() && it->is_boolean()) info.connected = it->get<bool>();
    if (const auto it = r.find("version"); it != r.end() && it->is_string()) info.version = it->get<std::string>();
  }
  return info;
}

}  // namespace vyr
