// The chat commands: ai_chat answers the active provider's reply; ai_chat_stream does the same and
// also announces the whole reply to the windows as one "chat-token" event.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "ai_brain/chat_message.h"
#include "ai_config/ai_brain_config.h"
#include "ipc/app_hooks.h"
#include "ipc/command_result.h"
#include "ipc/invoke.h"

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

// Logs INFO "ai_chat: routing {n} messages to provider '{name}' ({provider})" and answers the reply
// text, or the lookup texts above, or "NETWORK: " followed by the router's message. The lock is
// released before the request.
CommandResult<std::string> ai_chat(AppState& state, const std::vector<ChatMessage>& messages);

// As ai_chat, logging with the "ai_chat_stream:" prefix; on success only, emits "chat-token" with
// {"content": reply} once before answering. A failed emit is ignored.
CommandResult<std::string> ai_chat_stream(AppState& state, const std::shared_ptr<AppHandle>& app,
                                          const EventEmitter& emit, const std::vector<ChatMessage>& messages);

}  // namespace vyr
