// Attaches the AI brain's command bodies (ai_chat, ai_chat_stream, get_ai_config, save_ai_config,
// test_ai_connection, generate_tests) to the command table.
#pragma once

#include "ai_brain/chat_commands.h"

namespace vyr {

class CommandRegistry;

// Registers the six bodies; ai_chat_stream announces its reply through emit. Throws
// std::logic_error when one of them is already registered or the registry is sealed. Call during
// start-up, before the registry is sealed.
void register_ai_brain_commands(CommandRegistry& registry, EventEmitter emit);

// The same, emitting through the application handle the command receives (AppHandle::emit).
void register_ai_brain_commands(CommandRegistry& registry);

}  // namespace vyr
