/*
 * Binds the three ERP command names to the bodies in erp_schema and role_analysis. Each lambda
 * captures launch by value, so every run of every command starts its sidecar the same way.
 */
#include "connectors/erp/erp_commands.h"

#include <cstdint>
#include <optional>
#include <string>

#include "connectors/erp/erp_schema.h"
#include "connectors/erp/role_analysis.h"
#include "ipc/command_registry.h"

namespace vyr {

using nlohmann::json;
using std::optional;
using std::string;

void register_erp_commands(CommandRegistry& registry, OracleLaunch launch) {
  // Parameters arrive in command argument order. An absent port falls back to the type's default
  // port, and an absent label falls back to "user@host:port".
  registry.add<"erp_connect">([launch](string erp_type, string host, optional<std::uint16_t> port, string service,
                                       string user, string password, optional<string> label) {
    return erp_connect(erp_type, host, port, service, user, password, label, launch);
  });
  registry.add<"erp_discover_schema">([launch](json connection, optional<string> schema_name) {
    return discover_erp_schema(connection, schema_name, launch);
  });
  registry.add<"erp_role_analysis">([launch](AppState& state, json connection, string role) {
    return erp_role_analysis(state, connection, role, launch);
  });
}

}  // namespace vyr
