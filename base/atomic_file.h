// Replacing a file whole, so that a reader sees the old text or the new one, never a mix.
#pragma once

#include <filesystem>
#include <string_view>

namespace vyr {

// Writes `text` to a fresh temporary file of mode 0600 beside `path`, syncs it, renames it over
// `path` and syncs the folder. The folder must exist. Returns 0, or the errno of the step that
// failed; on failure the temporary file is removed and `path` is as it was. Thread-safe.
int write_file_atomically(const std::filesystem::path& path, std::string_view text);

}  // namespace vyr
