// Kept apart from ai_commands.cpp so that only a program linking the webview shell pulls it in.
#include "ai_brain/ai_commands.h"
#include "platform/webview/app_handle.h"

namespace vyr {

void register_ai_brain_commands(CommandRegistry& registry) {
  register_ai_brain_commands(registry, [](const std::shared_ptr<AppHandle>& app, std::string_view name,
                                          const nlohmann::json& payload) { return app && app->emit(name, payload); });
}

}  // namespace vyr
