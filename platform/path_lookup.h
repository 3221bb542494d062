// Finding programs on PATH.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace vyr {

// The full path of the first regular, executable file called `name` in the folders of
// `path_value` (split on ':'; an empty entry means the current folder, as execvp does). Relative
// entries are joined to the current folder, so the result is always absolute; symlinks are left
// unresolved. A name containing '/' is checked as it stands. None when nothing matches.
std::optional<std::string> find_on_path(std::string_view name, std::string_view path_value);

// find_on_path over this process's PATH (an unset PATH finds nothing).
std::optional<std::string> find_program(std::string_view name);

}  // namespace vyr
