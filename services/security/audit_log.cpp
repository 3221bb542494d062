/*
 * Keeps the audit events in one process-wide vector behind a poisoning lock, oldest first.
 * record_audit_event appends, evicting from the front at kMaxEntries. get_audit_log walks the
 * vector backwards to give newest-first results. export_audit_log_siem walks it forwards into
 * NDJSON, then records its own event after releasing the lock. Both readers use SeverityFilter for
 * the optional severity match.
 */
#include "services/security/audit_log.h"

#include <ctime>
#include <utility>

#include "base/log.h"
#include "base/poisoning_lock.h"
#include "base/random_id.h"
#include "base/time.h"
#include "base/unicode.h"

namespace vyr {

void to_json(nlohmann::ordered_json& j, const AuditEvent& event) {
  j = nlohmann::ordered_json::object();
  j["event_id"] = event.event_id;
  j["event_type"] = event.event_type;
  j["severity"] = event.severity;
  j["timestamp"] = event.timestamp;
  j["user_id"] = event.user_id;
  j["details"] = event.details;
  j["source_ip"] = event.source_ip;
}

namespace audit {
namespace {

constexpr std::string_view kTarget = "vyr_desktop::security";
constexpr std::string_view kPoisonedText = "Audit log lock error: poisoned lock: another task failed inside";
constexpr std::uint64_t kDefaultLimit = 100;
constexpr std::uint64_t kMaxLimit = 1'000;

using Log = std::vector<AuditEvent>;

PoisoningLock<Log>& store() {
  // A function-local static, built once on first use even when several threads call at the same
  // time.
  static PoisoningLock<Log> log([] {
    Log entries;
    entries.reserve(kMaxEntries);  // appending never reallocates
    return entries;
  }());
  return log;
}

// The filter as the user gave it, in the debug form the export's texts carry: None or Some("…").
std::string filter_text(const std::optional<std::string>& severity) {
  // An absent filter prints None. "High" prints Some("High"): the filter as given, not
  // lower-cased.
  return severity ? "Some(" + debug_quote_unicode(*severity) + ")" : "None";
}

// Whether an entry passes the filter: whole-text equality after full lower-casing of both sides.
class SeverityFilter {
 public:
  explicit SeverityFilter(const std::optional<std::string>& severity) {
    // An absent filter leaves wanted_ empty, so passes accepts every event.
    if (severity) wanted_ = lower_full(*severity);
  }
  // Example: a filter of "HIGH" and an event severity of "high" both lower to "high", so the event
  // passes.
  bool passes(const AuditEvent& event) const { return !wanted_ || lower_full(event.severity) == *wanted_; }

 private:
  std::optional<std::string> wanted_;
};

}  // namespace

AuditEvent record_audit_event(std::string event_type, std::string severity, std::string user_id,
                              std::string details, std::string source_ip) {
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  AuditEvent event{
      .event_id = uuid_v4(),
      .event_type = std::move(event_type),
      .severity = std::move(severity),
      .timestamp = rfc3339_utc(now),
      .user_id = std::move(user_id),
      .details = std::move(details),
      .source_ip = std::move(source_ip),
  };
  // When the lock is poisoned the block is skipped and the event is returned without being stored.
  if (auto log = store().lock()) {
    Log& entries = **log;
    // At 10,000 entries the oldest is erased first, so the size never exceeds kMaxEntries and the
    // reserved capacity is never outgrown.
    if (entries.size() >= kMaxEntries) entries.erase(entries.begin());
    entries.push_back(event);
  }
  return event;
}

CommandResult<std::vector<AuditEvent>> get_audit_log(std::optional<std::uint64_t> limit,
                                                     std::optional<std::string> severity) {
  // A limit of 5,000 becomes 1,000, an absent one becomes 100, and 0 returns an empty list.
  const std::uint64_t wanted = limit ? std::min(*limit, kMaxLimit) : kDefaultLimit;
  const SeverityFilter filter(severity);
  std::vector<AuditEvent> out;
  auto log = store().lock();
  if (!log) return CommandError{std::string(kPoisonedText)};
  const Log& entries = **log;
  // Walks newest to oldest and stops once wanted matches are found. Entries the filter rejects do
  // not count toward the limit.
  for (auto it = entries.rbegin(); it != entries.rend() && out.size() < wanted; ++it) {
    if (filter.passes(*it)) out.push_back(*it);
  }
  return out;
}

CommandResult<std::string> export_audit_log_siem(std::optional<std::string> severity) {
  const SeverityFilter filter(severity);
  std::string text;
  std::size_t total = 0;
  {
    auto log = store().lock();
    if (!log) return CommandError{std::string(kPoisonedText)};
    try {
      // Serialised while the lock is held, so the text is one consistent snapshot.
      for (const AuditEvent& event : **log) {
        if (!filter.passes(event)) continue;
        text += nlohmann::ordered_json(event).dump();
        text += '\n';
      }
    } catch (const nlohmann::json::exception& e) {
      return CommandError{std::string("Serialization error: ") + e.what()};
    }
    // total is the size of the whole log, filtered-out entries included. It is read before the
    // export's own event is added.
    total = (*log)->size();
  }
  // The lock is not re-entrant: the export's own event is recorded after it is released.
  const std::string shown = filter_text(severity);
  record_audit_event("audit_export", "info", "system", "Audit log exported as NDJSON (severity filter: " + shown + ")",
                     "local");
  log::info(kTarget, "SIEM audit log exported: " + std::to_string(total) + " entries (severity: " + shown + ")");
  return text;
}

void poison_for_test() { store().poison_for_test(); }

}  // namespace audit
}  // namespace vyr
