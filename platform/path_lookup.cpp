/*
 * Looks up an executable by name. A name containing '/' is checked directly. Any other name is
 * tried in each ':'-separated entry of a PATH value, in order, and the first regular file this
 * process may execute wins. The other two functions only choose which PATH value to search.
 */
#include "platform/path_lookup.h"

#include <cstdlib>
#include <sys/stat.h>
#include <unistd.h>

namespace vyr {
namespace {

bool is_executable_file(const std::string& path) {
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

std::string current_folder() {
  char buf[4096];
  return ::getcwd(buf, sizeof buf) ? std::string(buf) : std::string();
}

}  // namespace

std::optional<std::string> find_on_path(std::string_view name, std::string_view path_value) {
  if (name.empty()) return std::nullopt;
  if (name.find('/') != std::string_view::npos) {
    std::string candidate(name);
    if (!is_executable_file(candidate)) return std::nullopt;
    if (candidate.front() != '/') candidate = current_folder() + "/" + candidate;
    return candidate;
  }
  // The current folder is fetched at most once, on the first empty or relative entry.
  std::string cwd;
  std::size_t start = 0;
  while (true) {
    const std::size_t end = path_value.find(':', start);
    std::string dir(path_value.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
    // Example: with current folder /home/u, an empty entry gives /home/u and "bin" gives
    // /home/u/bin.
    if (dir.empty() || dir.front() != '/') {
      if (cwd.empty()) cwd = current_folder();
      dir = dir.empty() ? cwd : cwd + "/" + dir;
    }
    std::string candidate = dir;
    if (candidate.back() != '/') candidate += '/';
    candidate += name;
    if (is_executable_file(candidate)) return candidate;
    // A value such as "a:" ends with an empty last entry, which searches the current folder.
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return std::nullopt;
}

std::optional<std::string> find_program(std::string_view name) {
  const char* path = std::getenv("PATH");
  if (!path) return std::nullopt;
  return find_on_path(name, path);
}

std::optional<std::string> find_program_in(const Environment& env, std::string_view name) {
  if (!env) return find_program(name);
  for (const std::string& entry : *env) {
    // The first PATH= entry is used; an environment without one falls through to finding nothing.
    if (entry.starts_with("PATH=")) return find_on_path(name, std::string_view(entry).substr(5));
  }
  return std::nullopt;
}

}  // namespace vyr
