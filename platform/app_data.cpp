/*
 * Picks the per-user config folder from the environment: XDG_CONFIG_HOME when it is absolute,
 * otherwise HOME's .config, each with a VYR folder inside.
 */
#include "platform/app_data.h"

#include <cstdlib>

namespace vyr {

std::optional<std::filesystem::path> app_data_dir() {
  const char* xdg = std::getenv("XDG_CONFIG_HOME");
  if (xdg && xdg[0] == '/') return std::filesystem::path(xdg) / "VYR";
  const char* home = std::getenv("HOME");
  if (home && *home) return std::filesystem::path(home) / ".config" / "VYR";
  return std::nullopt;
}

}  // namespace vyr
