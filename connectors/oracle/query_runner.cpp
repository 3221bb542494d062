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
  spec.end_with_program = true;
  return run_process(spec);
}

// "256 MiB" for the bound, or its bytes where it is no whole number of MiB.
std::string bound_text(std::size_t bytes) {
  constexpr std::size_t kMiB = std::size_t{1} << 20;
  if (bytes % kMiB == 0) return std::to_string(bytes / kMiB) + " MiB";
  return std::to_string(bytes) + " bytes";
}

// The members of a sidecar reply that the runner reads, taken while the parser checks the text: no
// value of the reply is built. A member missing or of another kind is absent, and one given twice
// counts with its last value; a reply that is no object reads as all absent. "rows", when an array,
// is re-written as compact text (base/json_write.h) once, as it goes by; "columns" keeps its
// strings.
class ReplyReader final : public json_read::JsonSax {
 public:
  // room: the bytes to set aside for the rows' text when they begin (the reply's length, which
  // their text hardly ever passes), so that it is written in place and never copied.
  explicit ReplyReader(std::size_t room) : room_(room) {}

  std::optional<bool> success, connected;
  std::optional<std::string> error, version;
  std::uint64_t row_count = 0;
  std::vector<std::string> columns;

  OracleRows take_rows() {
    OracleRows rows;
    if (rows_read_) rows.json_text = std::move(rows_);
    return rows;
  }

  bool null() override { return capturing_ ? writer_.null() : true; }
  bool boolean(bool v) override {
    if (capturing_) return writer_.boolean(v);
    if (at_member(kSuccess)) success = v;
    if (at_member(kConnected)) connected = v;
    return true;
  }
  bool number_integer(number_integer_t v) override { return capturing_ ? writer_.number_integer(v) : true; }
  bool number_unsigned(number_unsigned_t v) override {
    if (capturing_) return writer_.number_unsigned(v);
    if (at_member(kRowCount)) row_count = v;
    return true;
  }
  bool number_float(number_float_t v, const string_t& s) override { return capturing_ ? writer_.number_float(v, s) : true; }
  bool string(string_t& v) override {
    if (capturing_) return writer_.string(v);
    if (at_member(kError)) error = std::move(v);
    if (at_member(kVersion)) version = std::move(v);
    if (in_columns_ && depth_ == 2) columns.push_back(std::move(v));
    return true;
  }
  bool binary(binary_t&) override { return false; }
  bool start_object(std::size_t n) override {
    if (depth_ == 0) is_object_ = true;
    ++depth_;
    return capturing_ ? writer_.start_object(n) : true;
  }
  bool key(string_t& k) override {
    if (capturing_) return writer_.key(k);
    if (depth_ != 1) return true;
    member_ = kOther;
    for (const auto& [name, member] : kMembers) {
      if (k == name) member_ = member;
    }
    // A member given again starts over.
    if (member_ == kSuccess) success.reset();
    if (member_ == kConnected) connected.reset();
    if (member_ == kError) error.reset();
    if (member_ == kVersion) version.reset();
    if (member_ == kRowCount) row_count = 0;
    if (member_ == kColumns) columns.clear();
    if (member_ == kRows) rows_read_ = false;
    return true;
  }
  bool end_object() override {
    --depth_;
    return capturing_ ? writer_.end_object() : true;
  }
  bool start_array(std::size_t n) override {
    if (at_member(kRows)) {
      capturing_ = true;
      rows_.clear();
      rows_.reserve(room_);
    }
    if (at_member(kColumns)) in_columns_ = true;
    ++depth_;
    return capturing_ ? writer_.start_array(n) : true;
  }
  bool end_array() override {
    --depth_;
    if (depth_ != 1) return capturing_ ? writer_.end_array() : true;
    if (capturing_) {
      writer_.end_array();
      capturing_ = false;
      rows_read_ = true;
    }
    in_columns_ = false;
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }

 private:
  enum Member { kOther, kSuccess, kConnected, kError, kVersion, kRowCount, kRows, kColumns };
  static constexpr std::pair<std::string_view, Member> kMembers[] = {
      {"success", kSuccess}, {"connected", kConnected}, {"error", kError},     {"version", kVersion},
      {"rowCount", kRowCount}, {"rows", kRows},         {"columns", kColumns},
  };

  // True for the value of that member of the reply object itself (not something inside it).
  bool at_member(Member m) const { return is_object_ && depth_ == 1 && member_ == m; }

  const std::size_t room_;
  std::size_t depth_ = 0;  // arrays and objects open
  bool is_object_ = false;
  Member member_ = kOther;  // the member whose value comes next, at depth 1
  bool in_columns_ = false;
  bool capturing_ = false;  // inside the rows array: every event goes to writer_
  bool rows_read_ = false;
  std::string rows_;
  CompactJsonWriter writer_{rows_};
};

// Reads the whole of stdout as one JSON document into reader; answers the fault that says why it is
// not one (the text of the shared parse; "reply larger than N MiB" when it was cut at the bound).
std::optional<std::string> read_reply(const ProcessResult& run, const OracleLaunch& launch, json_read::JsonSax& reader) {
  if (run.out_truncated) return "reply larger than " + bound_text(launch.max_capture);
  json_read::TextLimits limits;
  limits.max_bytes = launch.max_capture;
  const std::optional<json_read::TextStop> stop = json_read::sax_parse_text(run.out, reader, limits);
  if (!stop) return std::nullopt;
  return json_read::positioned(stop->fault.empty() ? "syntax error" : stop->fault, run.out, stop->offset);
}

std::uint64_t elapsed_ms(std::chrono::steady_clock::time_point start) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

}  // namespace

json OracleRows::values() const {
  json rows;
  json_read::TextLimits limits;
  limits.max_bytes = json_text.size();
  if (json_read::parse_json_value(json_text, rows, limits) || !rows.is_array()) return json::array();
  return rows;
}

void write_json_text(std::string& out, const OracleQueryResult& r) {
  const auto dump = [](const ordered_json& j) { return j.dump(-1, ' ', false, ordered_json::error_handler_t::replace); };
  out.reserve(out.size() + r.rows.json_text.size() + 128);
  out += r.success ? R"({"success":true,"rows":)" : R"({"success":false,"rows":)";
  out += r.rows.json_text;
  out += R"(,"columns":)" + dump(r.columns);
  out += R"(,"row_count":)" + std::to_string(r.row_count);
  out += R"(,"execution_time_ms":)" + std::to_string(r.execution_time_ms);
  out += R"(,"error":)" + dump(or_null<ordered_json>(r.error)) + "}";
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
  ProcessResult run = run_sidecar(*script, request_text(request), launch);
  if (run.spawn_error) return CommandError{"Failed to execute Oracle sidecar: " + system_error_text(run.spawn_error)};
  if (run.input_error) return CommandError{system_error_text(run.input_error)};
  if (run.wait_error) return CommandError{"Sidecar wait error: " + system_error_text(run.wait_error)};

  if (run.status != 0) {
    OracleQueryResult failed;
    failed.error = lossy_utf8(run.err);
    failed.execution_time_ms = elapsed_ms(start);
    return failed;
  }
  ReplyReader reply(run.out.size());
  if (auto fault = read_reply(run, launch, reply)) return CommandError{"Invalid sidecar output: " + *fault};
  std::string().swap(run.out);  // the rows hold their own text now
  OracleQueryResult result;
  result.success = reply.success.value_or(false);
  result.rows = reply.take_rows();
  result.columns = std::move(reply.columns);
  result.row_count = reply.row_count;
  result.error = std::move(reply.error);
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

  ReplyReader reply(0);
  if (auto fault = read_reply(run, launch, reply)) return CommandError{*fault};
  return OracleConnectionInfo{host, resolved, service, user, reply.connected.value_or(false), std::move(reply.version)};
}

}  // namespace vyr
