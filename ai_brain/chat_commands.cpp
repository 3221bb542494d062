/*
 * Sends a chat to the active provider. The shared helper looks up and copies the provider, logs
 * the routing, calls the router and turns its error into the command's error text. ai_chat answers
 * that reply as it is; ai_chat_stream also emits it whole as one event, only after a successful
 * reply.
 */
#include "ai_brain/chat_commands.h"

#include <utility>

#include "ai_brain/active_provider.h"
#include "ai_brain/chat_router.h"
#include "app/app_state.h"
#include "base/log.h"

namespace vyr {

namespace {

CommandResult<std::string> chat(AppState& state, std::string_view command, const std::vector<ChatMessage>& messages) {
  CommandResult<ChatTarget> target = take_active_provider(state);
  // A missing or unknown active provider ends the call here, before any log line or request.
  if (!target.ok()) return target.error();
  const ChatTarget& t = target.value();
  log::info(kAiBrainTarget, std::string(command) + ": routing " + std::to_string(messages.size()) +
                                " messages to provider '" + t.provider.name + "' (" + t.provider.provider + ")");
  AppResult<std::string> reply = chat_with_provider(t.provider, t.config, messages);
  // Only the router error's text is kept, as a plain command error.
  if (!reply) return CommandError{reply.error().text()};
  return std::move(reply).value();
}

}  // namespace

CommandResult<std::string> ai_chat(AppState& state, const std::vector<ChatMessage>& messages) {
  return chat(state, "ai_chat", messages);
}

CommandResult<std::string> ai_chat_stream(AppState& state, const std::shared_ptr<AppHandle>& app,
                                          const EventEmitter& emit, const std::vector<ChatMessage>& messages) {
  CommandResult<std::string> reply = chat(state, "ai_chat_stream", messages);
  if (reply.ok() && emit) {
    nlohmann::ordered_json payload = nlohmann::ordered_json::object();
    payload["content"] = reply.value();
    // The reply is answered whether or not the emit throws.
    try {
      emit(app, "chat-token", payload);
    } catch (...) {
      // A failed emit changes nothing for the caller.
    }
  }
  return reply;
}

}  // namespace vyr
