// The command security policy: a fixed table of 21 dangerous-command rules, tried in order against
// a shell command line; the first that matches blocks it. Advisory only: it runs and stops nothing,
// it answers a verdict and records it in the audit log. Logs under "vyr_desktop::security".
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "services/security/audit_log.h"

namespace vyr {

// The verdict on one command line.
struct CommandCheckResult {
  bool allowed = true;
  std::optional<std::string> reason;  // the matching rule's description; none when allowed
  std::string risk_level;             // "low" when allowed, else the rule's severity
  std::optional<AuditEvent> audit_event;  // written only when present
};

// The policy's report: the rules' descriptions and fixed settings nothing else reads.
struct SecurityPolicy {
  std::vector<std::string> blocked_patterns;
  std::vector<std::string> allowlisted_commands;
  std::vector<std::string> blocked_commands;
  std::uint64_t max_sandbox_timeout_secs = 0;
  std::uint64_t max_output_bytes = 0;
  bool require_approval_for_writes = false;
};

void to_json(nlohmann::ordered_json& j, const CommandCheckResult& result);
void to_json(nlohmann::ordered_json& j, const SecurityPolicy& policy);

namespace security {

// One rule of the table, as written.
struct CommandRule {
  std::string_view pattern;
  std::string_view description;
  std::string_view severity;
};

// The 21 rules in order. Rules 17 and 18 are stored in a linear-time form that matches exactly the
// lines the plain "\bwget\b.*\|.*\bsh\b" (and curl) would; kPlainPipeRules holds those plain forms.
extern const CommandRule kCommandRules[21];
extern const std::string_view kPlainPipeRules[2];

// The index of the first rule whose pattern matches anywhere in `command` (as passed: no trimming,
// no case folding), or nothing. A search that ends without a verdict (its match limit, which grows
// with the text) counts as a match of its rule. Linear in the text's length. Any thread.
std::optional<std::size_t> first_matching_rule(std::string_view command);

// `check_command_policy`: the verdict on `command`, recorded in the audit log ("command_blocked"
// with the rule's severity, or "command_allowed" with "info"; user "anonymous" and source "local"
// when not given), then logged: WARN for a block, DEBUG for an allowed line. Never fails. Any thread.
CommandCheckResult check_command_policy(std::string_view command, std::optional<std::string> user_id,
                                        std::optional<std::string> source_ip);

// `check_command_safety`: the verdict of check_command_policy with no user or source given, recorded
// in the audit log and logged as it says, answered without its audit event. Never fails. Any thread.
CommandCheckResult check_command_safety(std::string_view command);

// `get_security_policy`: the fixed report.
SecurityPolicy security_policy();

}  // namespace security

}  // namespace vyr
