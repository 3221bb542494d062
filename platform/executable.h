// Where the running program's file lies.
#pragma once

#include <filesystem>

#include "base/result.h"

namespace vyr {

// The running program's file, read from /proc/self/exe (symlinks resolved by the system, so the
// path is absolute). A failure says why: the link cannot be read (its errno text) or names a path
// of PATH_MAX bytes or more. Never throws; any thread may call it.
Result<std::filesystem::path> executable_path();

// The folder holding the running program's file: executable_path()'s parent, with its failures.
Result<std::filesystem::path> executable_dir();

}  // namespace vyr
