/*
 * Keeps the recorded telemetry events in one process-wide store behind a poisoning lock, together
 * with the time the store was created. record_event appends and trims the oldest once past
 * kMaxEvents. summary copies the events under the lock, then counts them by type outside it.
 */
#include "services/telemetry/telemetry_store.h"

#include <chrono>
#include <string_view>
#include <utility>
#include <vector>

#include "base/poisoning_lock.h"

namespace vyr {

void to_json(nlohmann::ordered_json& j, const TelemetrySummary& s) {
  j = nlohmann::ordered_json::object();
  j["total_events"] = s.total_events;
  j["sandbox_executions"] = s.sandbox_executions;
  j["terminal_sessions"] = s.terminal_sessions;
  j["git_commits"] = s.git_commits;
  j["browser_navigations"] = s.browser_navigations;
  j["oracle_queries"] = s.oracle_queries;
  j["package_installs"] = s.package_installs;
  j["uptime_secs"] = s.uptime_secs;
  j["errors"] = s.errors;
}

namespace telemetry {
namespace {

constexpr std::string_view kPoisonedText = "Telemetry lock poisoned";

struct TelemetryEvent {
  std::string event_type;
  nlohmann::json data;
};

struct Store {
  std::vector<TelemetryEvent> events;
  std::chrono::steady_clock::time_point created = std::chrono::steady_clock::now();
};

// Made by the first telemetry command, so the uptime counts from there, not from program start.
PoisoningLock<Store>& store() {
  static PoisoningLock<Store> s;
  return s;
}

}  // namespace

CommandResult<std::string> record_event(std::string event_type, std::optional<nlohmann::json> data) {
  // event_type is copied, not moved, because the reply text below still needs it. Absent data
  // becomes an empty JSON object.
  TelemetryEvent event{event_type, data ? std::move(*data) : nlohmann::json::object()};
  std::size_t count = 0;
  {
    auto s = store().lock();
    if (!s) return CommandError{std::string(kPoisonedText)};
    std::vector<TelemetryEvent>& events = (*s)->events;
    events.push_back(std::move(event));
    count = events.size();
    // count is read before trimming, so on a trimming call the reply reports the size before the
    // oldest kDroppedAtOnce events are erased.
    if (count > kMaxEvents) events.erase(events.begin(), events.begin() + kDroppedAtOnce);
  }
  return "Event recorded: " + event_type + " (total: " + std::to_string(count) + ")";
}

CommandResult<TelemetrySummary> summary() {
  std::vector<TelemetryEvent> snapshot;
  std::chrono::steady_clock::duration uptime{};
  {
    auto s = store().lock();
    if (!s) return CommandError{std::string(kPoisonedText)};
    // Copying under the lock keeps the lock short; the counting happens after it is released.
    snapshot = (*s)->events;
    uptime = std::chrono::steady_clock::now() - (*s)->created;
  }
  TelemetrySummary out;
  out.total_events = snapshot.size();
  // A steady clock never goes backwards, so the guard only matters for a zero duration. Seconds
  // are truncated: 2.9 s gives 2.
  out.uptime_secs = uptime.count() > 0 ? std::chrono::duration_cast<std::chrono::seconds>(uptime).count() : 0;
  for (const TelemetryEvent& e : snapshot) {
    const std::string& t = e.event_type;
    // Exact, case-sensitive matches, so each event counts toward at most one of the six
    // categories.
    if (t == "sandbox:execute") ++out.sandbox_executions;
    else if (t == "terminal:start") ++out.terminal_sessions;
    else if (t == "git:commit") ++out.git_commits;
    else if (t == "browser:navigate") ++out.browser_navigations;
    else if (t == "oracle:query") ++out.oracle_queries;
    else if (t == "package:install") ++out.package_installs;
    // Checked apart from the chain above: any type starting with "error", such as "error:sandbox",
    // counts here as well.
    if (t.starts_with("error")) ++out.errors;
  }
  return out;
}

void poison_for_test() { store().poison_for_test(); }

}  // namespace telemetry

}  // namespace vyr
