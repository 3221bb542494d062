/*
 * Attaches the five browser command bodies to the registry. Each lambda holds its own copy of
 * options and forwards AppState's browser slot and its arguments to one page operation, so every
 * command runs on the same bridge under the slot's lock.
 */
#include "connectors/browser/browser_commands.h"

#include <utility>

#include "ipc/command_registry.h"

namespace vyr {

using std::optional;
using std::string;
using std::vector;

void register_browser_commands(CommandRegistry& registry, BrowserOptions options) {
  registry.add<"browser_navigate">([options](AppState& state, string url) {
    return navigate_page(state.browser, url, options);
  });
  registry.add<"browser_click">([options](AppState& state, string url, string selector) {
    return click_page(state.browser, url, selector, options);
  });
  registry.add<"browser_type">([options](AppState& state, string url, string selector, string text) {
    return type_page(state.browser, url, selector, text, options);
  });
  // An absent full_page is sent as false, so the screenshot request always carries fullPage.
  registry.add<"browser_screenshot">([options](AppState& state, string url, optional<bool> full_page) {
    return capture_page(state.browser, url, full_page.value_or(false), options);
  });
  registry.add<"browser_extract_content">([options](AppState& state, string url,
                                                    optional<vector<string>> selectors) {
    return extract_page_content(state.browser, url, selectors, options);
  });
}

}  // namespace vyr
