// The chat commands: ai_chat answers the active provider's reply; ai_chat_stream does the same and
// also announces the whole reply to the windows as one "chat-token" event.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "ai_brain/chat_message.h"
#include "ipc/app_hooks.h"
#include "ipc/command_result.h"
#include "ipc/invoke.h"

namespace vyr {

struct AppState;

// Logs INFO "ai_chat: routing {n} messages to provider '{name}' ({provider})" and answers the reply
// text, or take_active_provider's texts (ai_brain/active_provider.h), or "NETWORK: " followed by the
// router's message. The lock is released before the request.
CommandResult<std::string> ai_chat(AppState& state, const std::vector<ChatMessage>& messages);

// As ai_chat, logging with the "ai_chat_stream:" prefix; on success only, emits "chat-token" with
// {"content": reply} once before answering. A failed emit is ignored.
CommandResult<std::string> ai_chat_stream(AppState& state, const std::shared_ptr<AppHandle>& app,
                                          const EventEmitter& emit, const std::vector<ChatMessage>& messages);

}  // namespace vyr
