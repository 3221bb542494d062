/*
 * Finds the running program's file by reading the /proc/self/exe link; executable_dir takes that
 * path's parent and passes on any failure unchanged.
 */
#include "platform/executable.h"

#include <cerrno>
#include <climits>
#include <string>
#include <unistd.h>

#include "base/text.h"

namespace vyr {

namespace {
constexpr const char* kSelf = "/proc/self/exe";
}  // namespace

Result<std::filesystem::path> executable_path() {
  char buffer[PATH_MAX];
  // readlink writes no terminating NUL, so the path is built from exactly n bytes.
  const ssize_t n = ::readlink(kSelf, buffer, sizeof buffer);
  if (n < 0) return Failure{std::string("Cannot read ") + kSelf + ": " + system_error_text(errno)};
  // A full buffer may hold a cut-off path.
  if (static_cast<std::size_t>(n) >= sizeof buffer) {
    return Failure{std::string("Cannot read ") + kSelf + ": " + system_error_text(ENAMETOOLONG)};
  }
  return std::filesystem::path(std::string(buffer, static_cast<std::size_t>(n)));
}

Result<std::filesystem::path> executable_dir() {
  Result<std::filesystem::path> file = executable_path();
  if (!file) return file;
  return file.value().parent_path();
}

}  // namespace vyr
