// The Oracle query runner: every database operation is one run of the Oracle connector sidecar
// (oracle-sidecar/oracle-connector.js beside the executable, started with Node), fed one JSON
// request on its standard input and read back as one JSON document from its standard output.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "ipc/command_result.h"

namespace vyr {

// The rows of one query as the answer writes them: one compact JSON array holding each row as the
// sidecar sent it (an object keeps its keys in the sidecar's order, the select order), re-written
// once while the reply was checked and never parsed again on its way to the page.
struct OracleRows {
  std::string json_text = "[]";  // always one JSON array

  // The rows as JSON values (objects with sorted keys), for callers that look into them, such as
  // the catalogue queries: costs many times the text. Pure.
  nlohmann::json values() const;
};

// The result of one query. Fields in declaration order, their order in the JSON form; an absent
// error is written as null.
struct OracleQueryResult {
  bool success = false;
  OracleRows rows;
  std::vector<std::string> columns;
  std::uint64_t row_count = 0;
  std::uint64_t execution_time_ms = 0;
  std::optional<std::string> error;
};

// The result of one connection test; the password is never part of it.
struct OracleConnectionInfo {
  std::string host;
  std::uint16_t port = 0;
  std::string service;
  std::string user;
  bool connected = false;
  std::optional<std::string> version;
};

// The answer text of a query result: its fields in order, the rows' text as it stands. Appends to out.
void write_json_text(std::string& out, const OracleQueryResult& r);
void to_json(nlohmann::ordered_json& j, const OracleConnectionInfo& r);

// How the sidecar is started. The defaults are the program's; tests hand in a folder of their own
// (holding a fake sidecar) and a smaller capture bound.
struct OracleLaunch {
  // The program that runs the script; none: `node` as found on PATH, else the bare name "node".
  std::optional<std::string> program;
  // The folder whose oracle-sidecar/oracle-connector.js is run; none: the running executable's
  // folder. An empty path means no folder is known, so there is no script.
  std::optional<std::filesystem::path> executable_dir;
  // Bytes kept of each of the sidecar's outputs; a longer reply is invalid output.
  std::size_t max_capture = std::size_t{256} << 20;
};

// The sidecar script: `oracle-sidecar/oracle-connector.js` in the executable's folder (never the
// current folder), when something exists there; none when no folder is known or nothing is there
// (an error looking counts as nothing). Any thread.
std::optional<std::filesystem::path> oracle_sidecar_script(const OracleLaunch& launch = {});

// True when sql, trimmed of Unicode White_Space and upper-cased (full case mapping), begins with
// SELECT or WITH: the read-only guard, a test of the leading characters only.
bool passes_read_only_guard(const std::string& sql);

// Runs sql through one sidecar run. read_only none means true; then a text failing the guard is
// refused ("Only SELECT/WITH queries allowed in read-only mode") before anything else. A missing
// script gives "Oracle sidecar not found. Install Oracle Instant Client and oracledb."; a start
// failure "Failed to execute Oracle sidecar: " + the system's text; a failed write of the request
// the system's text alone (the sidecar is then left to end by itself and reaped in the
// background); a failed wait "Sidecar wait error: " + text. A non-zero exit is a result with
// success false and error the sidecar's standard error; exit 0 reads the reply, where output that
// is not one JSON document (longer than launch.max_capture, or nested deeper than 128 levels) is
// "Invalid sidecar output: " + why. The reply is checked once, as its members are read: the rows
// are re-written into their text as they go by, no JSON value of them is built, and the captured
// output is freed before the result is made, so a result costs about twice its reply at its peak.
// Blocks for as long as the sidecar runs; any thread, any number at once.
CommandResult<OracleQueryResult> run_oracle_query(const std::string& sql, const std::optional<nlohmann::json>& connection,
                                                  std::optional<bool> read_only, const OracleLaunch& launch = {});

// Asks the sidecar whether a connection can be made (port none means 1521). Errors are bare: "Oracle
// sidecar not found", the system's text of a failed start, write or wait, the JSON fault of an
// unreadable reply. The exit code is not consulted. Blocks; any thread.
CommandResult<OracleConnectionInfo> test_oracle_connection(const std::string& host, std::optional<std::uint16_t> port,
                                                           const std::string& service, const std::string& user,
                                                           const std::string& password, const OracleLaunch& launch = {});

}  // namespace vyr
