// The per-user application-data folder, standing in for the roaming application-data folder.
#pragma once

#include <filesystem>
#include <optional>

namespace vyr {

// $XDG_CONFIG_HOME/VYR when that variable is non-empty and absolute, else $HOME/.config/VYR when
// HOME is non-empty; none when neither can be determined. Nothing is created.
std::optional<std::filesystem::path> app_data_dir();

}  // namespace vyr
