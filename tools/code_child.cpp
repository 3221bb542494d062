/*
 * Lets the code tools start outside programs against an explicit environment instead of the
 * process's own. env_value reads one variable, find_program_in resolves a name on that
 * environment's PATH, and run_program refuses bad input before it hands a full path to
 * run_process.
 */
#include "tools/code_child.h"

#include <cerrno>
#include <cstdlib>

#include "core/text.h"
#include "platform/path_lookup.h"

namespace vyr::code_tools {

std::optional<std::string> env_value(const Environment& env, std::string_view name) {
  if (!env) {
    const std::string key(name);
    const char* v = std::getenv(key.c_str());
    if (!v) return std::nullopt;
    return std::string(v);
  }
  for (const std::string& entry : *env) {
    // The entry must be longer than the name and have '=' right after it, so a lookup of "PATH"
    // skips "PATHEXT=..." and a bare "PATH".
    if (entry.size() > name.size() && entry.compare(0, name.size(), name) == 0 && entry[name.size()] == '=')
      return entry.substr(name.size() + 1);
  }
  return std::nullopt;
}

std::optional<std::string> find_program_in(const Environment& env, std::string_view name) {
  const std::optional<std::string> path = env_value(env, "PATH");
  // An environment without PATH finds nothing, which run_program reports as ENOENT.
  if (!path) return std::nullopt;
  return find_on_path(name, *path);
}

ProcessResult run_program(std::string_view program, std::vector<std::string> args,
                          const std::optional<std::string>& cwd, const Environment& env) {
  ProcessResult refused;
  const auto has_nul = [](std::string_view s) { return s.find('\0') != std::string_view::npos; };
  // A NUL byte would cut the C strings given to the child short, so any NUL refuses the run before
  // the lookup.
  bool nul = has_nul(program) || (cwd && has_nul(*cwd));
  for (const std::string& a : args) nul = nul || has_nul(a);
  if (env)
    for (const std::string& e : *env) nul = nul || has_nul(e);
  if (nul) {
    refused.spawn_error = EINVAL;
    return refused;
  }
  std::optional<std::string> path = find_program_in(env, program);
  if (!path) {
    refused.spawn_error = ENOENT;
    return refused;
  }
  ProcessSpec spec;
  spec.program = std::move(*path);
  spec.args = std::move(args);
  spec.env = env;
  spec.cwd = cwd;
  return run_process(spec);
}

std::string start_error_text(int errnum) {
  return system_error_text(errnum) + " (os error " + std::to_string(errnum) + ")";
}

}  // namespace vyr::code_tools
