// The telemetry store: events that callers of record_event report during this run, in memory only,
// counted by get_telemetry_summary. One process-wide store behind one poisoning lock, made by the
// first telemetry command. Logs nothing.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "ipc/command_result.h"

namespace vyr {

struct TelemetrySummary {
  std::uint64_t total_events = 0;
  std::uint64_t sandbox_executions = 0;   // type exactly "sandbox:execute"
  std::uint64_t terminal_sessions = 0;    // "terminal:start"
  std::uint64_t git_commits = 0;          // "git:commit"
  std::uint64_t browser_navigations = 0;  // "browser:navigate"
  std::uint64_t oracle_queries = 0;       // "oracle:query"
  std::uint64_t package_installs = 0;     // "package:install"
  std::uint64_t uptime_secs = 0;          // whole seconds since the store was made
  std::uint64_t errors = 0;               // type beginning "error"
};

void to_json(nlohmann::ordered_json& j, const TelemetrySummary& summary);

namespace telemetry {

inline constexpr std::size_t kMaxEvents = 10'000;
inline constexpr std::size_t kDroppedAtOnce = 1'000;

// `record_event`: appends (type, data or {} when absent); once more than 10,000 are kept, the oldest
// 1,000 go. Answers "Event recorded: {type} (total: {count before the removal})", or "Telemetry lock
// poisoned" (storing nothing). Any thread.
CommandResult<std::string> record_event(std::string event_type, std::optional<nlohmann::json> data);

// `get_telemetry_summary`: the counts over a snapshot, or "Telemetry lock poisoned". Any thread.
CommandResult<TelemetrySummary> summary();

// For tests only: throws std::runtime_error while holding the store's lock, poisoning it for good.
void poison_for_test();

}  // namespace telemetry

}  // namespace vyr
