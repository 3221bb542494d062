// Attaches the security service's command bodies to the command table: the command policy's
// (check_command_safety, audit_command, get_security_policy) and the audit log's (get_audit_log,
// export_audit_log_siem).
#pragma once

namespace vyr {

class CommandRegistry;

// Registers the five bodies. Throws std::logic_error when one is already registered or the registry
// is sealed. Call during start-up.
void register_security_commands(CommandRegistry& registry);

}  // namespace vyr
