// What the window shell takes from the application context: the one mapping, shared by the desktop
// program and the bare-window benchmark.
#pragma once

#include <string>

#include "desktop/app_context.h"
#include "window/shell.h"

namespace vyr {

// Sets shell's window (label, title, default and least sizes, icon) and its site (the embedded
// page and the content security policy) from context, leaving every other setting as it is. The
// shell borrows the icon and the page: context must live as long as the shell. Pure.
inline void apply_app_context(const AppContext& context, window::ShellConfig& shell) {
  shell.window = {.label = std::string(context.window.label),
                  .title = std::string(context.window.title),
                  .width = context.window.width,
                  .height = context.window.height,
                  .min_width = context.window.min_width,
                  .min_height = context.window.min_height,
                  .icon_rgba = context.icon,
                  .icon_side = kIconSide};
  shell.site = {.assets = context.page.assets,
                .script_hashes = context.page.script_hashes,
                .nonce_placeholder = context.page.nonce_placeholder,
                .policy = context.content_security_policy};
}

}  // namespace vyr
