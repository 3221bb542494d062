// The active provider, looked up for whatever sends a chat to it: the chat commands, test
// generation, role analysis and the goal loop.
#pragma once

#include <optional>
#include <string>

#include "ai_config/ai_brain_config.h"
#include "ipc/command_result.h"

namespace vyr {

struct AppState;

// What a command sends to the router: copies of the active provider and of the whole configuration.
struct ChatTarget {
  AiProviderConfig provider;
  AiBrainConfig config;
};

// The outcome of looking up the active provider: the copies to send, or none and the `active` text
// that named no provider (each caller words its own error).
struct ActiveProvider {
  std::optional<ChatTarget> target;
  std::string active;
};

// Under the ai_config lock, held only for the lookup and the copy: the first provider whose name
// equals `active` byte for byte (an empty `active` finds none), with a copy of the whole
// configuration. Logs nothing. Any thread; the caller must not hold ai_config.
ActiveProvider find_active_provider(AppState& state);

// find_active_provider worded for the chat commands: fails with "No active AI provider configured.
// Set one in AI Brain settings." or "Active provider '{active}' not found in provider list".
CommandResult<ChatTarget> take_active_provider(AppState& state);

}  // namespace vyr
