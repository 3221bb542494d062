// A desktop without a window for the code runner's end-of-program test. Dispatches one call of the
// command argv[1] (execute_code or execute_code_stream) with the Bash code argv[2], as the page
// would, then waits for the end of its stdin and exits as the desktop does once its window has
// closed: kill_remaining_runs, then _Exit(0). The test kills it instead for the other way a
// program ends.
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "platform/process.h"
#include "tests/support/test_desktop.h"
#include "tools/workspace/workspace_commands.h"

int main(int argc, char** argv) {
  using namespace vyr;
  if (argc != 3) return 2;
  // Kept for the life of the process, as the desktop keeps AppState.
  auto* desktop = new test::TestDesktop(make_app_state("/nonexistent/workspaces", AppConfig{}, AiBrainConfig{}),
                                        [](CommandRegistry& r) { register_workspace_commands(r); }, 4);
  nlohmann::json payload{{"code", argv[2]}, {"language", "bash"}, {"workspaceId", "w"}};
  if (std::string_view(argv[1]) == "execute_code") payload["timeoutMs"] = 120000;
  InvokeRequest call{.command = argv[1], .payload = std::move(payload)};
  call.settle = [](Answer) {};
  if (!desktop->dispatcher->dispatch_command(std::move(call))) return 3;
  char buf[64];
  ssize_t n;
  while ((n = ::read(STDIN_FILENO, buf, sizeof buf)) != 0) {
    if (n < 0 && errno != EINTR) break;
  }
  kill_remaining_runs();
  std::_Exit(0);
}
