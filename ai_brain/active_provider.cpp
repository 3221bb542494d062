/*
 * Finds the provider named by `active` under the ai_config lock and copies it with the whole
 * configuration, so a chat can be sent after the guard is gone; take_active_provider words each
 * miss as an error.
 */
#include "ai_brain/active_provider.h"

#include <utility>

#include "app/app_state.h"

namespace vyr {

ActiveProvider find_active_provider(AppState& state) {
  auto guard = state.ai_config->lock();
  ActiveProvider found{std::nullopt, guard->active};
  if (guard->active.empty()) return found;
  for (const AiProviderConfig& p : guard->providers) {
    if (p.name == guard->active) {
      // The first matching name wins; a later provider with the same name is never used.
      found.target = ChatTarget{p, clone_providers(*guard)};
      break;
    }
  }
  return found;
}

CommandResult<ChatTarget> take_active_provider(AppState& state) {
  ActiveProvider found = find_active_provider(state);
  if (found.target) return std::move(*found.target);
  if (found.active.empty()) return CommandError{"No active AI provider configured. Set one in AI Brain settings."};
  return CommandError{"Active provider '" + found.active + "' not found in provider list"};
}

}  // namespace vyr
