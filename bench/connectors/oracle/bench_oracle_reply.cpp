// What an Oracle query's answer costs in memory against the size of the sidecar's reply. A stand-in
// sidecar (tests/support/fake-oracle-connector.js, steered with rowsFill) answers N small rows
// ({"A":1,"B":"x"}, 16 bytes each) making a reply of about the given size; each leg makes one call
// in a desktop without a window (TestDesktop) and keeps the answer text until it is measured.
//
//   bench_oracle_reply [MiB ...] [--sidecar ROWS ...]      (default 15 60 --sidecar 30000000)
//
// The legs (kLegs below):
//   oracle_query      the command as the desktop registers it
//   parsed (before)   the reading this replaced, kept here for comparison: the reply parsed into a
//                     JSON value, its rows copied into the result and again into the answer
//   run_agent_tool    the agents' oracle_query tool, which runs the query directly and answers the
//                     model a summary
// A leg is the bodies it registers and the call it makes.
//
// Each leg and size runs in a fresh child process of this program (run as `bench_oracle_reply
// --leg NAME --rows N`), so that memory one run freed cannot hide another's peak. Its peak growth is
// VmHWM after the call minus VmRSS before it, VmHWM having been reset to VmRSS (/proc/self/clear_refs)
// after a warm-up call. Prints, per size and leg, the reply's bytes, the answer's bytes, the peak
// growth and its ratio to the reply.
//
// With --sidecar, the sidecar's own memory: the real script (connectors/oracle-sidecar) beside the
// stand-in driver (tests/support/fake-oracledb.js) answers ROWS rows of a number and a 33-character
// text (about 52 bytes each in the reply, so 5,200,000 of them pass the 256 MiB bound) to one
// oracle_query call, as the result's rows (flat) and as the rows of a nested cursor in the result's
// only row (nested), each in a child process of this program (`--sidecar-rows N flat|nested`);
// prints node's peak resident memory (the largest reaped child's, getrusage) and what the call
// answered.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <sys/resource.h>

#include <nlohmann/json.hpp>

#include "app/app_state.h"
#include "base/json_read.h"
#include "base/json_write.h"
#include "base/log.h"
#include "agents/agent_tools.h"
#include "connectors/oracle/oracle_commands.h"
#include "connectors/oracle/query_runner.h"
#include "ipc/command_registry.h"
#include "platform/executable.h"
#include "platform/path_lookup.h"
#include "platform/process.h"
#include "tests/support/fake_oracle_sidecar.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_desktop.h"

namespace {

using nlohmann::json;
using nlohmann::ordered_json;
using vyr::test::TestDesktop;

constexpr std::size_t kMiB = std::size_t{1} << 20;
const char* const kRow = R"({"A":1,"B":"x"})";

// --- The reading this replaced ----------------------------------------------------------------

struct ParsedResult {
  bool success = false;
  std::vector<json> rows;
  std::vector<std::string> columns;
  std::uint64_t row_count = 0;
  std::uint64_t execution_time_ms = 0;
  std::optional<std::string> error;
};

void to_json(ordered_json& j, const ParsedResult& r) {
  j = ordered_json::object();
  j["success"] = r.success;
  ordered_json rows = ordered_json::array();
  for (const json& row : r.rows) rows.push_back(ordered_json(row));
  j["rows"] = std::move(rows);
  j["columns"] = r.columns;
  j["row_count"] = r.row_count;
  j["execution_time_ms"] = r.execution_time_ms;
  j["error"] = vyr::or_null<ordered_json>(r.error);
}

vyr::CommandResult<ParsedResult> parsed_query(const std::string& sql, const std::optional<json>& connection,
                                              const vyr::OracleLaunch& launch) {
  const auto start = std::chrono::steady_clock::now();
  const auto script = vyr::oracle_sidecar_script(launch);
  if (!script) return vyr::CommandError{"Oracle sidecar not found. Install Oracle Instant Client and oracledb."};
  json request = {{"action", "query"}, {"connection", connection.value_or(json(nullptr))}, {"readOnly", true}, {"sql", sql}};
  vyr::ProcessSpec spec;
  spec.program = vyr::find_program("node").value_or("node");
  spec.args = {script->string()};
  spec.input = request.dump();
  spec.end_on_input_error = true;
  spec.max_capture = launch.max_capture;
  const vyr::ProcessResult run = vyr::run_process(spec);
  if (!run.ran() || run.status != 0) return vyr::CommandError{"sidecar failed"};
  vyr::json_read::TextLimits limits;
  limits.max_bytes = launch.max_capture;
  auto reply = vyr::json_read::parse_json_text(run.out, limits);
  if (!reply) return vyr::CommandError{"Invalid sidecar output: " + reply.error()};
  const json& r = reply.value();
  ParsedResult result;
  if (const auto it = r.find("success"); it != r.end() && it->is_boolean()) result.success = it->get<bool>();
  if (const auto it = r.find("rows"); it != r.end() && it->is_array()) result.rows.assign(it->begin(), it->end());
  if (const auto it = r.find("columns"); it != r.end() && it->is_array()) {
    for (const json& c : *it) {
      if (c.is_string()) result.columns.push_back(c.get<std::string>());
    }
  }
  if (const auto it = r.find("rowCount"); it != r.end() && it->is_number_unsigned()) result.row_count = it->get<std::uint64_t>();
  if (const auto it = r.find("error"); it != r.end() && it->is_string()) result.error = it->get<std::string>();
  result.execution_time_ms = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count());
  return result;
}

// --- The legs ---------------------------------------------------------------------------------

struct Leg {
  const char* name;
  // Registers the bodies the call needs.
  std::function<void(vyr::CommandRegistry&, const vyr::OracleLaunch&)> add;
  // Makes the call; answers the text that the caller ends up holding.
  std::function<std::string(TestDesktop&, const json& connection, const vyr::OracleLaunch&)> run;
  // How that text begins when the call went as it should.
  const char* begins = R"({"success":true,"rows":[{"A":1,"B":"x"},)";
};

std::string answer_text(const vyr::Answer& a) {
  if (!a.ok) {
    std::fprintf(stderr, "bench_oracle_reply: the call failed: %s\n", a.text.c_str());
    std::exit(1);
  }
  return a.text;
}

const std::vector<Leg> kLegs = {
    {"oracle_query", [](vyr::CommandRegistry& r, const vyr::OracleLaunch& launch) { vyr::register_oracle_commands(r, launch); },
     [](TestDesktop& d, const json& connection, const vyr::OracleLaunch&) {
       return answer_text(d.call("oracle_query", {{"sql", "SELECT a, b FROM t"}, {"connection", connection}}));
     }},
    {"parsed (before)",
     [](vyr::CommandRegistry& r, const vyr::OracleLaunch& launch) {
       r.add<"oracle_query">([launch](std::string sql, std::optional<json> connection, std::optional<bool>) {
         return parsed_query(sql, connection, launch);
       });
     },
     [](TestDesktop& d, const json& connection, const vyr::OracleLaunch&) {
       return answer_text(d.call("oracle_query", {{"sql", "SELECT a, b FROM t"}, {"connection", connection}}));
     }},
    {"run_agent_tool", [](vyr::CommandRegistry&, const vyr::OracleLaunch&) {},
     [](TestDesktop& d, const json& connection, const vyr::OracleLaunch& launch) {
       const vyr::AgentToolResult r = vyr::run_agent_tool(
           "oracle_query", {{"sql", "SELECT a, b FROM t"}, {"connection", connection}}, d.started.state,
           vyr::AgentConnectors{.oracle = launch});
       if (!r.success) {
         std::fprintf(stderr, "bench_oracle_reply: the tool failed: %s\n", r.text.c_str());
         std::exit(1);
       }
       return r.text;
     },
     "Query returned "},
};

// --- Measuring --------------------------------------------------------------------------------

// A line of /proc/self/status ("VmHWM:", "VmRSS:") in bytes.
std::size_t status_bytes(const char* field) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind(field, 0) == 0) return std::strtoull(line.c_str() + std::strlen(field), nullptr, 10) * 1024;
  }
  return 0;
}

// The sidecar's reply for rows copies of kRow, in the stand-in's own layout.
std::size_t reply_bytes(std::size_t rows) {
  const std::size_t row = std::strlen(kRow);
  const std::string head = R"({"success":true,"rows":[)";
  const std::string tail = R"(],"columns":["A","B"],"rowCount":)" + std::to_string(rows) + "}";
  return head.size() + rows * (row + 1) - (rows > 0 ? 1 : 0) + tail.size();
}

json steering(std::size_t rows) { return vyr::test::FakeSidecar::steer({{"rowsFill", {{"count", rows}, {"row", json::parse(kRow)}}}}); }

// One leg, one size, in this process: prints "reply answer growth" in bytes.
int measure(const Leg& leg, std::size_t rows) {
  vyr::test::FakeSidecar fake;
  vyr::OracleLaunch launch = fake.launch;
  launch.max_capture = vyr::OracleLaunch{}.max_capture;
  TestDesktop desktop(vyr::make_app_state(fake.path() / "workspaces", vyr::AppConfig{}, vyr::AiBrainConfig{}),
                      [&](vyr::CommandRegistry& r) { leg.add(r, launch); }, 2);
  leg.run(desktop, steering(10), launch);  // threads, the pool, the first sidecar
  std::ofstream("/proc/self/clear_refs") << "5";
  const std::size_t before = status_bytes("VmRSS:");
  const std::string answer = leg.run(desktop, steering(rows), launch);
  const std::size_t peak = status_bytes("VmHWM:");
  if (answer.rfind(leg.begins, 0) != 0) {
    std::fprintf(stderr, "bench_oracle_reply: unexpected answer %.80s\n", answer.c_str());
    return 1;
  }
  std::printf("%zu %zu %zu\n", reply_bytes(rows), answer.size(), peak > before ? peak - before : 0);
  return 0;
}

// --- The sidecar itself -----------------------------------------------------------------------

// The ways the sidecar is given its rows: the result's own, or a nested cursor's in its only row.
const char* const kShapes[] = {"flat", "nested"};

// The sidecar answering `rows` rows in the given shape, in this process: prints "node-peak-bytes
// answer" where answer is "success, N rows" or the answer's error.
int measure_sidecar(std::size_t rows, const std::string& shape) {
  vyr::test::TempDir dir;
  const std::filesystem::path source(VYR_SOURCE_DIR);
  const std::filesystem::path sidecar = dir.path() / "exe" / "oracle-sidecar";
  vyr::test::write_file(sidecar / "oracle-connector.js",
                        vyr::test::read_file(source / "connectors/oracle-sidecar/oracle-connector.js"));
  vyr::test::write_file(sidecar / "node_modules/oracledb/index.js",
                        vyr::test::read_file(source / "tests/support/fake-oracledb.js"));
  vyr::OracleLaunch launch;
  launch.executable_dir = dir.path() / "exe";
  TestDesktop desktop(vyr::make_app_state(dir.path() / "workspaces", vyr::AppConfig{}, vyr::AiBrainConfig{}),
                      [&](vyr::CommandRegistry& r) { vyr::register_oracle_commands(r, launch); }, 2);
  const json columns = {{{"name", "ID"}, {"type", "DB_TYPE_NUMBER"}}, {{"name", "NAME"}, {"type", "DB_TYPE_VARCHAR"}}};
  const json flat = {{"columns", columns}, {"rows", json::array({json::array({1234567, std::string(33, 'x')})})}, {"repeat", rows}};
  const json steering =
      shape == "flat" ? flat
                      : json{{"columns", {{{"name", "ID"}, {"type", "DB_TYPE_NUMBER"}},
                                          {{"name", "C"}, {"type", "DB_TYPE_CURSOR"}, {"columns", columns}}}},
                             {"rows", json::array({json::array({1, flat})})}};
  const json connection = {{"user", "u"}, {"password", "p"}, {"connectString", steering.dump()}};
  const vyr::Answer a = desktop.call("oracle_query", {{"sql", "SELECT id, name FROM t"}, {"connection", connection}},
                                     std::chrono::seconds(900));
  rusage children{};
  getrusage(RUSAGE_CHILDREN, &children);
  const std::string text = answer_text(a);
  std::string answer;
  if (text.rfind(R"({"success":true,)", 0) == 0) {
    const std::size_t at = text.rfind(R"("row_count":)");
    answer = "success, " + std::to_string(std::strtoull(text.c_str() + at + 12, nullptr, 10)) + " rows";
  } else {
    answer = json::parse(text).value("error", json()).dump();
  }
  std::printf("%zu %s\n", static_cast<std::size_t>(children.ru_maxrss) * 1024, answer.c_str());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  vyr::log::init(false, vyr::log::Level::Error);
  if (argc == 5 && std::strcmp(argv[1], "--leg") == 0 && std::strcmp(argv[3], "--rows") == 0) {
    for (const Leg& leg : kLegs) {
      if (leg.name == std::string(argv[2])) return measure(leg, std::strtoull(argv[4], nullptr, 10));
    }
    std::fprintf(stderr, "bench_oracle_reply: no leg %s\n", argv[2]);
    return 2;
  }
  if (argc == 4 && std::strcmp(argv[1], "--sidecar-rows") == 0) {
    return measure_sidecar(std::strtoull(argv[2], nullptr, 10), argv[3]);
  }
  std::vector<std::size_t> sizes;
  std::vector<std::size_t> sidecar_rows;
  bool sidecar = false;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--sidecar") == 0) {
      sidecar = true;
    } else {
      (sidecar ? sidecar_rows : sizes).push_back(std::strtoull(argv[i], nullptr, 10));
    }
  }
  if (argc == 1) {
    sizes = {15, 60};
    sidecar_rows = {30000000};
  }

  const auto self = vyr::executable_path();
  if (!self) {
    std::fprintf(stderr, "bench_oracle_reply: %s\n", self.error().c_str());
    return 1;
  }
  if (!sizes.empty()) {
    std::printf("%10s  %-16s  %12s  %12s  %12s  %8s\n", "reply MiB", "leg", "reply bytes", "answer bytes",
                "peak growth", "ratio");
  }
  for (const std::size_t mib : sizes) {
    const std::size_t rows = mib * kMiB / (std::strlen(kRow) + 1);
    for (const Leg& leg : kLegs) {
      vyr::ProcessSpec spec;
      spec.program = self.value().string();
      spec.args = {"--leg", leg.name, "--rows", std::to_string(rows)};
      const vyr::ProcessResult run = vyr::run_process(spec);
      std::size_t reply = 0, answer = 0, growth = 0;
      if (!run.ran() || run.status != 0 || std::sscanf(run.out.c_str(), "%zu %zu %zu", &reply, &answer, &growth) != 3) {
        std::fprintf(stderr, "bench_oracle_reply: leg %s failed: %s\n", leg.name, run.err.c_str());
        return 1;
      }
      std::printf("%10zu  %-16s  %12zu  %12zu  %9.1f MiB  %7.2fx\n", mib, leg.name, reply, answer,
                  static_cast<double>(growth) / static_cast<double>(kMiB),
                  static_cast<double>(growth) / static_cast<double>(reply));
      std::fflush(stdout);
    }
  }
  if (!sidecar_rows.empty()) {
    std::printf("%s%10s  %-6s  %12s  %s\n", sizes.empty() ? "" : "\n", "rows", "shape", "node peak", "answer");
  }
  for (const std::size_t rows : sidecar_rows) {
    for (const char* shape : kShapes) {
      vyr::ProcessSpec spec;
      spec.program = self.value().string();
      spec.args = {"--sidecar-rows", std::to_string(rows), shape};
      const vyr::ProcessResult run = vyr::run_process(spec);
      std::size_t peak = 0;
      int used = 0;
      if (!run.ran() || run.status != 0 || std::sscanf(run.out.c_str(), "%zu %n", &peak, &used) != 1) {
        std::fprintf(stderr, "bench_oracle_reply: the sidecar run failed: %s\n", run.err.c_str());
        return 1;
      }
      std::string answer = run.out.substr(static_cast<std::size_t>(used));
      if (!answer.empty() && answer.back() == '\n') answer.pop_back();
      std::printf("%10zu  %-6s  %8.1f MiB  %s\n", rows, shape, static_cast<double>(peak) / static_cast<double>(kMiB),
                  answer.c_str());
      std::fflush(stdout);
    }
  }
  return 0;
}
