/*
 * Registers record_event and get_telemetry_summary, each a lambda that moves its arguments into
 * the matching function of the telemetry store.
 */
#include "services/telemetry/telemetry_commands.h"

#include <optional>
#include <string>
#include <utility>

#include "ipc/command_registry.h"
#include "services/telemetry/telemetry_store.h"

namespace vyr {

void register_telemetry_commands(CommandRegistry& registry) {
  registry.add<"record_event">([](std::string event_type, std::optional<nlohmann::json> data) {
    return telemetry::record_event(std::move(event_type), std::move(data));
  });
  registry.add<"get_telemetry_summary">([]() { return telemetry::summary(); });
}

}  // namespace vyr
