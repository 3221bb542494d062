// Finding programs on PATH.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vyr {

// A whole child environment as NAME=value entries; none means this process's own.
using Environment = std::optional<std::vector<std::string>>;

// The full path of the first regular, executable file called `name` in the folders of
// `path_value` (split on ':'; an empty entry means the current folder, as execvp does). Relative
// entries are joined to the current folder, so the result is always absolute; symlinks are left
// unresolved. A name containing '/' is checked as it stands. None when nothing matches.
std::optional<std::string> find_on_path(std::string_view name, std::string_view path_value);

// find_on_path over this process's PATH (an unset PATH finds nothing).
std::optional<std::string> find_program(std::string_view name);

// find_on_path over the PATH that env sets (this process's PATH when env is none); an environment
// without PATH finds nothing.
std::optional<std::string> find_program_in(const Environment& env, std::string_view name);

}  // namespace vyr
