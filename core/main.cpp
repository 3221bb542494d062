// vyr_desktop: the desktop program's start-up. Builds the worker pool, installs the logger, logs the
// banner, builds AppState (with the AI configuration load) and the command dispatcher. The window
// and its event loop are not part of this program yet: it then releases the start-up receiver and
// exits 0. A failure of start-up writes one line to standard error and exits 101.
#include <atomic>
#include <csignal>
#include <cstdlib>
#include <exception>
#include <string>
#include <string_view>
#include <system_error>
#include <unistd.h>

#include "core/app_state.h"
#include "core/command_registry.h"
#include "core/core_commands.h"
#include "core/dispatcher.h"
#include "core/io.h"
#include "core/log.h"
#include "core/worker_pool.h"

namespace {

constexpr int kStartFailure = 101;

[[noreturn]] void fail_start(std::string_view message) {
  std::string line(message);
  line += '\n';
  vyr::write_all(STDERR_FILENO, line);
  std::_Exit(kStartFailure);
}

// Installs the process-wide logger once: stdout, INFO and above, colour unless NO_COLOR holds a
// non-empty value, decided now. False when a logger was already installed.
bool install_logger() {
  static std::atomic<bool> installed{false};
  if (installed.exchange(true)) return false;
  vyr::log::init(vyr::log::colour_from_env(), vyr::log::Level::Info);
  return true;
}

// What start-up builds lives until the process ends: busy workers may use it while exit runs, so
// none of it is ever destroyed (each is reachable from here until then).
struct Program {
  vyr::WorkerPool* pool = nullptr;
  vyr::StartedState* started = nullptr;
  vyr::CommandRegistry* registry = nullptr;
  vyr::Dispatcher* dispatcher = nullptr;
};
Program* program = nullptr;

}  // namespace

int main() {
  std::signal(SIGPIPE, SIG_IGN);
  program = new Program;

  try {
    program->pool = new vyr::WorkerPool();
  } catch (const std::system_error&) {
    fail_start("Failed building the Runtime");
  }

  if (!install_logger()) fail_start("Unable to install global subscriber");
  vyr::log::info("vyr_desktop", "🚀 VYR Desktop v3.0.0 starting...");

  program->started = new vyr::StartedState(vyr::build_app_state());

  program->registry = new vyr::CommandRegistry;
  try {
    const char* path = std::getenv("PATH");  // read once, before any command runs
    vyr::register_core_commands(*program->registry, path ? path : "");
  } catch (const std::exception& e) {
    fail_start(std::string("Failed to register commands: ") + e.what());
  }
  program->registry->seal();
  program->dispatcher = new vyr::Dispatcher(*program->registry, program->started->state, *program->pool);

  // The window takes over here once it exists; until then start-up ends, and the receiver kept
  // for the shell's run is released as the run's end would release it.
  program->started->events_rx.release();
  return 0;
}
