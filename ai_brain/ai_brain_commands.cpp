/*
 * Binds each AI brain command name to a lambda that forwards its arguments to the matching body,
 * after the HTTP library is initialised. ai_chat_stream's lambda takes ownership of the emitter,
 * and the overload without one passes the shell's emitter instead.
 */
#include "ai_brain/ai_brain_commands.h"

#include <utility>

#include "ai_config/config_argument.h"
#include "ai_brain/config_commands.h"
#include "ai_brain/test_generation.h"
#include "app/app_state.h"
#include "ipc/command_registry.h"
#include "net/http_client.h"

namespace vyr {

void register_ai_brain_commands(CommandRegistry& registry, EventEmitter emit) {
  http::global_init();  // before any worker sends a request
  registry.add<"ai_chat">([](AppState& state, const std::vector<ChatMessage>& messages) { return ai_chat(state, messages); });
  // The emitter is moved into this lambda and kept for every later ai_chat_stream call; the
  // caller's emit is left moved-from.
  registry.add<"ai_chat_stream">([emit = std::move(emit)](AppState& state, const std::shared_ptr<AppHandle>& app,
                                                          const std::vector<ChatMessage>& messages) {
    return ai_chat_stream(state, app, emit, messages);
  });
  registry.add<"get_ai_config">([](AppState& state) { return get_ai_config(state); });
  // The configuration arrives by value and is moved on to save_ai_config.
  registry.add<"save_ai_config">([](AppState& state, AiBrainConfig config) { return save_ai_config(state, std::move(config)); });
  registry.add<"test_ai_connection">(
      [](AppState& state, const std::string& provider_name) { return test_ai_connection(state, provider_name); });
  registry.add<"generate_tests">([](AppState& state, const std::string& file_path, const std::string& language,
                                    const std::string& test_framework, const std::optional<std::string>& style) {
    return generate_tests(state, file_path, language, test_framework, style);
  });
}

// Lets start-up register the six bodies without building an emitter of its own.
void register_ai_brain_commands(CommandRegistry& registry) {
  register_ai_brain_commands(registry, shell_event_emitter());
}

}  // namespace vyr
