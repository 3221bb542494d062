// The audit log: security events of this run, in memory only, newest pushing out the oldest past
// 10,000. Recorded by the command policy and by the export; read by get_audit_log and exported as
// NDJSON for a SIEM. One process-wide store behind one poisoning lock.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "ipc/command_result.h"

namespace vyr {

// One entry; every field is text, written as JSON in this order.
struct AuditEvent {
  std::string event_id;    // a random version-4 UUID
  std::string event_type;  // "command_allowed", "command_blocked", "audit_export"
  std::string severity;    // "info", or a blocked command's rule severity
  std::string timestamp;   // RFC 3339 UTC, "+00:00", fraction only when not zero
  std::string user_id;
  std::string details;
  std::string source_ip;
};

void to_json(nlohmann::ordered_json& j, const AuditEvent& event);

namespace audit {

inline constexpr std::size_t kMaxEntries = 10'000;

// Builds an event with a new id and the current time and appends it, first removing the oldest at
// the bound. Returns the event; when the store's lock is poisoned, the event is returned unstored.
// Never fails, logs nothing. Any thread.
AuditEvent record_audit_event(std::string event_type, std::string severity, std::string user_id,
                              std::string details, std::string source_ip);

// `get_audit_log`: up to `limit` entries (100 when absent, at most 1,000), newest first; with
// `severity`, only entries whose severity equals it after full lower-casing of both. Fails "Audit
// log lock error: poisoned lock: another task failed inside" once the lock is poisoned. Any thread.
CommandResult<std::vector<AuditEvent>> get_audit_log(std::optional<std::uint64_t> limit,
                                                     std::optional<std::string> severity);

// `export_audit_log_siem`: every entry (or those of `severity`, as above), oldest first, one compact
// JSON object and "\n" each; then records an "audit_export" event and logs the count at INFO.
// Fails as get_audit_log does (recording nothing), or "Serialization error: {}". Any thread.
CommandResult<std::string> export_audit_log_siem(std::optional<std::string> severity);

// For tests only: throws std::runtime_error while holding the store's lock, which poisons it for
// the rest of the process.
void poison_for_test();

}  // namespace audit
}  // namespace vyr
