// Attaches the browser commands' bodies to the command table: browser_navigate, browser_click,
// browser_type, browser_screenshot and browser_extract_content, all on AppState's one bridge.
#pragma once

#include "connectors/browser/browser_session.h"

namespace vyr {

class CommandRegistry;

// Registers the 5 bodies, each calling its page operation with options. Throws std::logic_error
// when one is already registered or the registry is sealed. Call during start-up.
void register_browser_commands(CommandRegistry& registry, BrowserOptions options = {});

}  // namespace vyr
