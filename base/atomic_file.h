// Replacing a file whole, so that a reader sees the old text or the new one, never a mix.
#pragma once

#include <filesystem>
#include <string_view>
#include <sys/types.h>

namespace vyr {

// Writes `text` to a fresh temporary file beside `path`, created with `mode` less the process's
// umask (as open(2) creates a file), syncs it, renames it over `path` and syncs the folder. Whatever
// stood at `path` is replaced, never written through: a symbolic link planted there is replaced by
// the file and its target is left alone. The folder must exist. Returns 0, or the errno of the step
// that failed; on failure the temporary file is removed and `path` is as it was. Thread-safe.
int write_file_atomically(const std::filesystem::path& path, std::string_view text, mode_t mode = 0600);

}  // namespace vyr
