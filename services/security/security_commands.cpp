/*
 * Registers the five security commands as lambdas that forward to the policy and audit-log
 * functions. check_command_safety answers a verdict without its audit event. audit_command passes
 * the caller's user and source through and answers with the event. The two audit-log commands pass
 * limit and severity on unchanged.
 */
#include "services/security/security_commands.h"

#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "ipc/command_registry.h"
#include "services/security/audit_log.h"
#include "services/security/command_policy.h"

namespace vyr {

void register_security_commands(CommandRegistry& registry) {
  using OptText = std::optional<std::string>;
  registry.add<"check_command_safety">([](std::string command, OptText /*language: read, unused*/) {
    return security::check_command_safety(command);
  });
  registry.add<"audit_command">([](std::string command, OptText user_id, OptText source_ip) {
    return security::check_command_policy(command, std::move(user_id), std::move(source_ip));
  });
  registry.add<"get_security_policy">([]() { return security::security_policy(); });
  registry.add<"get_audit_log">([](std::optional<std::uint64_t> limit, OptText severity) {
    return audit::get_audit_log(limit, std::move(severity));
  });
  registry.add<"export_audit_log_siem">([](OptText severity) { return audit::export_audit_log_siem(std::move(severity)); });
}

}  // namespace vyr
