/*
 * Binds the four Oracle command names to the runner and table bodies. Each lambda captures launch
 * by value, so every sidecar start uses it.
 */
#include "connectors/oracle/oracle_commands.h"

#include <cstdint>
#include <utility>

#include "connectors/oracle/oracle_tables.h"
#include "ipc/command_registry.h"

namespace vyr {

using nlohmann::json;

void register_oracle_commands(CommandRegistry& registry, OracleLaunch launch) {
  // An absent read_only is passed on as absent, and the runner treats that as read-only with the
  // SELECT/WITH guard.
  registry.add<"oracle_query">([launch](std::string sql, std::optional<json> connection, std::optional<bool> read_only) {
    return run_oracle_query(sql, connection, read_only, launch);
  });
  // An absent port becomes 1521 inside test_oracle_connection.
  registry.add<"oracle_test_connection">([launch](std::string host, std::optional<std::uint16_t> port, std::string service,
                                                  std::string user, std::string password) {
    return test_oracle_connection(host, port, service, user, password, launch);
  });
  registry.add<"oracle_list_tables">([launch](json connection) { return list_oracle_tables(connection, launch); });
  registry.add<"oracle_describe_table">([launch](std::string table_name, json connection) {
    return describe_oracle_table(table_name, connection, launch);
  });
}

}  // namespace vyr
