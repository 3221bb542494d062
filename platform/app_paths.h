// Where the desktop program keeps its per-user files. Every path is worked out anew at each call
// (the environment is read each time) and nothing is created.
#pragma once

#include <filesystem>

namespace vyr {

// The app-data folder (…/VYR), or "./VYR" (relative to the working folder) when none can be found.
std::filesystem::path desktop_data_dir();

// desktop_data_dir()/"workspaces": the root folder of the workspaces.
std::filesystem::path workspace_root_path();

// desktop_data_dir()/"ai_config.json": the stored AI configuration.
std::filesystem::path ai_config_path();

// desktop_data_dir()/"cipher.key": the per-user random secret mixed into the at-rest key.
std::filesystem::path cipher_secret_path();

}  // namespace vyr
