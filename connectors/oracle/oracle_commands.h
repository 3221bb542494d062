// The registrar of the Oracle database commands (oracle_query, oracle_test_connection,
// oracle_list_tables, oracle_describe_table).
#pragma once

#include "connectors/oracle/query_runner.h"

namespace vyr {

class CommandRegistry;

// Attaches the four Oracle commands, each starting its sidecar as launch says. Throws
// std::logic_error when one is already registered or the registry is sealed. Start-up only.
void register_oracle_commands(CommandRegistry& registry, OracleLaunch launch = {});

}  // namespace vyr
