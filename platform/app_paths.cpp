/*
 * Derives the program's file paths from the app-data folder, falling back to a relative VYR
 * folder, so each call reads the environment again.
 */
#include "platform/app_paths.h"

#include "platform/app_data.h"

namespace vyr {

std::filesystem::path desktop_data_dir() {
  if (auto dir = app_data_dir()) return *dir;
  return std::filesystem::path(".") / "VYR";
}

std::filesystem::path workspace_root_path() { return desktop_data_dir() / "workspaces"; }
std::filesystem::path ai_config_path() { return desktop_data_dir() / "ai_config.json"; }
std::filesystem::path cipher_secret_path() { return desktop_data_dir() / "cipher.key"; }

}  // namespace vyr
