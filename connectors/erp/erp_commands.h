// Attaches the ERP commands: erp_connect, erp_discover_schema and erp_role_analysis.
#pragma once

#include "connectors/oracle/query_runner.h"

namespace vyr {

class CommandRegistry;

// Registers the three bodies, each starting its sidecars as launch says. Throws std::logic_error
// when one is already registered or the registry is sealed. Start-up only.
void register_erp_commands(CommandRegistry& registry, OracleLaunch launch = {});

}  // namespace vyr
