/*
 * Checks a shell command line against a fixed, ordered rule table and records each verdict in the
 * audit log. The patterns are compiled once, in table order, so an index from first_matching_rule
 * is also an index into kCommandRules. check_command_policy turns that index into a verdict, an
 * audit event and a log line. check_command_safety wraps it and drops the event from its answer.
 * security_policy reports the rule descriptions alongside fixed settings.
 */
#include "services/security/command_policy.h"

#include <cstdio>
#include <stdexcept>
#include <utility>

#include "base/json_write.h"
#include "base/log.h"
#include "base/regex.h"

namespace vyr {

void to_json(nlohmann::ordered_json& j, const CommandCheckResult& result) {
  j = nlohmann::ordered_json::object();
  j["allowed"] = result.allowed;
  // An absent reason is written as JSON null, while an absent audit_event leaves its key out
  // altogether.
  j["reason"] = or_null<nlohmann::ordered_json>(result.reason);
  j["risk_level"] = result.risk_level;
  if (result.audit_event) j["audit_event"] = *result.audit_event;
}

void to_json(nlohmann::ordered_json& j, const SecurityPolicy& policy) {
  j = nlohmann::ordered_json::object();
  j["blocked_patterns"] = policy.blocked_patterns;
  j["allowlisted_commands"] = policy.allowlisted_commands;
  j["blocked_commands"] = policy.blocked_commands;
  j["max_sandbox_timeout_secs"] = policy.max_sandbox_timeout_secs;
  j["max_output_bytes"] = policy.max_output_bytes;
  j["require_approval_for_writes"] = policy.require_approval_for_writes;
}

namespace security {

// Rules 17 and 18, as "\bwget\b.*\|.*\bsh\b" is written, backtrack cubically over a long line. Their
// form here is anchored at each line start and scans the line once: the earliest "wget" of the line,
// the first "|" after it, then any later "sh". It matches exactly the lines the plain form matches,
// since a later "wget" or "|" can only leave less of the line to search.
const CommandRule kCommandRules[21] = {
    {R"(rm\s+-rf\s+/)", "Recursive root deletion", "critical"},
    {R"(rm\s+-rf\s+~)", "Home directory deletion", "critical"},
    {R"(rm\s+-rf\s+/\*)", "Root filesystem wipe", "critical"},
    {R"(/dev/sd[a-z])", "Raw disk device write", "critical"},
    {R"(/dev/nvme\d)", "Raw NVMe device write", "critical"},
    {R"(dd\s+if=)", "Raw disk I/O (dd)", "high"},
    {R"(mkfs\.)", "Filesystem formatting", "critical"},
    {R"(sudo\b)", "Privilege escalation (sudo)", "high"},
    {R"(su\s+-)", "User substitution (su)", "high"},
    {R"(chmod\s+[0-7]*7)", "World-writable permissions", "medium"},
    {R"(shutdown\b)", "System shutdown", "critical"},
    {R"(reboot\b)", "System reboot", "critical"},
    {R"(halt\b)", "System halt", "critical"},
    {R"(poweroff\b)", "System poweroff", "critical"},
    {R"(init\s+[06])", "Runlevel change (shutdown/reboot)", "critical"},
    {R"(nc\s+-[lL]\s)", "Netcat listener (backdoor risk)", "high"},
    {R"((?m)^(?>[^\n]*?\bwget\b)[^|\n]*+\|(?>[^\n]*?\bsh\b))", "Pipe-to-shell download", "high"},
    {R"((?m)^(?>[^\n]*?\bcurl\b)[^|\n]*+\|(?>[^\n]*?\bsh\b))", "Pipe-to-shell download", "high"},
    {R"(kill\s+-9\s+1)", "Kill init (PID 1)", "critical"},
    {R"(modprobe\b)", "Kernel module loading", "high"},
    {R"(/etc/(shadow|passwd|sudoers))", "Sensitive file access", "high"},
};

// Index 0 is the plain form of rule 17 (wget), index 1 that of rule 18 (curl).
const std::string_view kPlainPipeRules[2] = {R"(\bwget\b.*\|.*\bsh\b)", R"(\bcurl\b.*\|.*\bsh\b)"};

namespace {

constexpr std::string_view kTarget = "vyr_desktop::security";

// Each search may take 16 steps per byte of its text beyond a base of 10,000: enough for the linear
// rules on any length of line, while a rule that went wrong still ends.
constexpr RegexOptions kRuleOptions{.jit = false, .match_limit = 10'000, .match_limit_per_byte = 16};

const std::vector<Regex>& compiled_rules() {
  // If a pattern fails to compile, the throw leaves this static unset and the next call tries
  // again. A successful build is shared by every later call.
  static const std::vector<Regex> rules = [] {
    std::vector<Regex> out;
    for (const CommandRule& rule : kCommandRules) {
      std::string error;
      std::optional<Regex> re = Regex::compile(rule.pattern, &error, kRuleOptions);
      if (!re) throw std::logic_error("command rule does not compile: " + error);  // a fault of this file
      out.push_back(std::move(*re));
    }
    return out;
  }();
  return rules;
}

}  // namespace

std::optional<std::size_t> first_matching_rule(std::string_view command) {
  const std::vector<Regex>& rules = compiled_rules();
  Regex::Match match;
  // Rules are tried in table order and the first hit wins. For example, "rm -rf /home" returns
  // index 0, "Recursive root deletion".
  for (std::size_t i = 0; i < rules.size(); ++i) {
    if (rules[i].search(command, 0, match) != Regex::Status::NotFound) return i;  // Failed blocks too
  }
  return std::nullopt;
}

CommandCheckResult check_command_policy(std::string_view command, std::optional<std::string> user_id,
                                        std::optional<std::string> source_ip) {
  // An absent user becomes "anonymous" and an absent source "local" before anything is recorded.
  std::string user = user_id ? std::move(*user_id) : "anonymous";
  std::string source = source_ip ? std::move(*source_ip) : "local";
  // The line is quoted exactly as given: ls -la becomes 'ls -la', in both the audit details and
  // the log text.
  const std::string quoted = "'" + std::string(command) + "'";
  if (const std::optional<std::size_t> hit = first_matching_rule(command)) {
    const CommandRule& rule = kCommandRules[*hit];
    const std::string description(rule.description);
    const std::string severity(rule.severity);
    // The audit entry takes the rule's severity, so a critical rule gives a "critical" entry that
    // get_audit_log's severity filter can select.
    AuditEvent event = audit::record_audit_event("command_blocked", severity, std::move(user),
                                                 "Blocked command: " + quoted + " \u2014 " + description,
                                                 std::move(source));
    // U+2014 (em dash) separates the quoted line from the description, the same form as the audit
    // details.
    log::warn(kTarget, "AUDIT: command blocked (" + severity + "): " + quoted + " \u2014 " + description);
    return {.allowed = false, .reason = description, .risk_level = severity, .audit_event = std::move(event)};
  }
  AuditEvent event = audit::record_audit_event("command_allowed", "info", std::move(user),
                                               "Allowed command: " + quoted, std::move(source));
  // The enabled check skips building the message when debug logging is off.
  if (log::enabled(log::Level::Debug)) log::debug(kTarget, "AUDIT: command allowed: " + quoted);
  return {.allowed = true, .reason = std::nullopt, .risk_level = "low", .audit_event = std::move(event)};
}

CommandCheckResult check_command_safety(std::string_view command) {
  CommandCheckResult result = check_command_policy(command, std::nullopt, std::nullopt);
  // Clearing the event makes to_json leave out audit_event, while the entry stays in the audit
  // log.
  result.audit_event.reset();  // recorded, not answered
  return result;
}

SecurityPolicy security_policy() {
  SecurityPolicy policy{
      .allowlisted_commands = {"ls", "cat", "grep", "find", "ps", "df", "du", "free", "git", "npm", "pip", "node",
                               "python", "docker"},
      .blocked_commands = {"shutdown", "reboot", "halt", "mkfs", "fdisk", "dd", "poweroff", "init", "modprobe"},
      .max_sandbox_timeout_secs = 120,
      .max_output_bytes = 500000,
      .require_approval_for_writes = true,
  };
  // Descriptions as written, one per rule in table order, so the list has 21 entries and
  // "Pipe-to-shell download" appears twice.
  for (const CommandRule& rule : kCommandRules) policy.blocked_patterns.emplace_back(rule.description);
  return policy;
}

}  // namespace security

}  // namespace vyr
