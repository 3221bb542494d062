// Attaches the telemetry store's command bodies (record_event, get_telemetry_summary) to the command
// table.
#pragma once

namespace vyr {

class CommandRegistry;

// Registers the two bodies. Throws std::logic_error when one is already registered or the registry
// is sealed. Call during start-up.
void register_telemetry_commands(CommandRegistry& registry);

}  // namespace vyr
