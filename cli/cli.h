// The command-line tool vyr_cli: version, usage, runtimes report, exec, command check and
// capability list. Synchronous; one command per invocation; no log, no configuration, no state.
#pragma once

#include <array>
#include <string_view>

namespace vyr::cli {

// Substrings that make a shell command dangerous, all lower case, tried in this order.
inline constexpr std::array<std::string_view, 6> DANGEROUS_PATTERNS = {
    "rm -rf /", "sudo", "shutdown", "reboot", "mkfs", "dd if="};

// Runs the one command that argv[1] names (argv[0] is not used) and returns the exit status:
// 2 for a usage error or an unknown command, 1 when it cannot run what it was asked (an
// unsupported language, a program that cannot be started), the child's own status for exec
// (128 + N for a child killed by signal N), 0 otherwise, both verdicts of check included.
// Every line goes out with one write(2); failed writes (a reader that has gone) are ignored, so
// the caller should ignore SIGPIPE. Blocks for as long as an exec child runs; the child stays in
// the caller's process group, so a Ctrl+C at the terminal reaches it too. Meanwhile SIGINT,
// SIGTERM and SIGHUP that another process sends (kill(2)) are passed on to the child, unless
// ignored when exec began; the same signals from the terminal take their default action. Only
// one thread may call it.
int cli_main(int argc, const char* const argv[]);

// Writes the 16-line usage text to standard output.
void print_usage();

// True when `command`, lower-cased, contains an entry of DANGEROUS_PATTERNS anywhere, word
// boundaries ignored. Lower-casing maps ASCII A-Z and U+212A KELVIN SIGN (to 'k'), which for
// these ASCII patterns gives what full Unicode lower-casing gives; every other byte is kept, so
// text that is not valid UTF-8 is checked as it stands.
bool is_dangerous_command(std::string_view command);

}  // namespace vyr::cli
