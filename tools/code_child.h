// Starting the outside programs of the code tools (git, npm, pip) through the shared runner, with
// the environment as a parameter: the program is looked up on that environment's PATH, so a caller
// (or a test) can give each run its own PATH, HOME and git identity without touching the process's.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/process.h"

namespace vyr::code_tools {

// A whole child environment as NAME=value entries; none means this process's own.
using Environment = std::optional<std::vector<std::string>>;

// The value of NAME in env (or in this process's environment when env is none); none when unset.
std::optional<std::string> env_value(const Environment& env, std::string_view name);

// The full path of the first executable called `name` on env's PATH; none when there is none.
std::optional<std::string> find_program_in(const Environment& env, std::string_view name);

// Runs program (looked up on env's PATH) with args, directly and without a shell, stdin from
// /dev/null, both streams captured whole (nothing is cut, so no child dies of a closed pipe), no
// time-out. cwd, when given, is the child's working folder. A program not found on PATH, or a NUL
// byte in an argument or the folder, is a start failure (spawn_error ENOENT or EINVAL): nothing is
// ever cut at a NUL. Thread-safe.
ProcessResult run_program(std::string_view program, std::vector<std::string> args,
                          const std::optional<std::string>& cwd, const Environment& env);

// The system's text for a start failure, as every tool words it: "No such file or directory (os error 2)".
std::string start_error_text(int errnum);

}  // namespace vyr::code_tools
