// vyr_desktop: the desktop program. Builds the worker pool, installs the logger, logs the banner,
// builds AppState (with the AI configuration load) and the command dispatcher, prepares the window
// shell (its per-run invoke key, the dispatcher as its invoke handler, the setup hook), builds the
// application context on a thread with an 8 MiB stack, then runs the window's event loop on the
// main thread until the window closes, by the user or on SIGTERM, SIGINT or SIGHUP (exit 0, once
// the orderly end of desktop/orderly_end.h has ended every child started for a command and stopped
// every container; a restart after an update runs the same end first). A failure of start-up
// writes one line to standard error and exits 101.
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "desktop/app_context.h"
#include "desktop/orderly_end.h"
#include "desktop/registration.h"
#include "desktop/shell_settings.h"
#include "app/app_state.h"
#include "ipc/app_hooks.h"
#include "ipc/command_registry.h"
#include "ipc/dispatcher.h"
#include "base/io.h"
#include "base/log.h"
#include "base/version.h"
#include "ipc/worker_pool.h"
#include "platform/executable.h"
#include "window/bridge_script.h"
#include "window/shell.h"
#include "services/updater/updater.h"

namespace {

constexpr int kStartFailure = 101;

#ifdef VYR_BENCH
// /__bench/text/N: a JSON object {"content": "..."} of N bytes or a few more, its content lines of
// plain text as a read_file answer carries them, so that a benchmark can time WebKit's own delivery
// of a response of the same size beside the bridge's.
std::optional<std::string> bench_response(std::string_view path) {
  constexpr std::string_view prefix = "/__bench/text/";
  if (!path.starts_with(prefix)) return std::nullopt;
  const std::size_t size =
      std::min<std::size_t>(std::strtoull(std::string(path.substr(prefix.size())).c_str(), nullptr, 10), 1ULL << 30);
  constexpr std::string_view line = "a line of plain text written to a file and read back through the bridge\\n";
  std::string text = "{\"content\":\"";
  text.reserve(size + line.size() + 2);
  while (text.size() < size) text += line;
  text += "\"}";
  return text;
}
#endif

// Set in WebKitWebDriver's environment by the window tests: only then may WebDriver drive the window.
constexpr const char* kAutomationSwitch = "VYR_ALLOW_AUTOMATION";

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

// The program file as it is now, so that a restart after an update runs the new file.
std::string own_program_path() {
  const vyr::Result<std::filesystem::path> file = vyr::executable_path();
  return file ? file.value().string() : std::string("/proc/self/exe");
}

// What start-up builds lives until the process ends: busy workers may use it while exit runs, so
// none of it is ever destroyed (each is reachable from here until then).
struct Program {
  vyr::WorkerPool* pool = nullptr;
  vyr::StartedState* started = nullptr;
  vyr::CommandRegistry* registry = nullptr;
  vyr::Dispatcher* dispatcher = nullptr;
  vyr::UpdaterConfig* updater = nullptr;
  std::shared_ptr<vyr::UpdaterSettingsSlot> updater_settings;  // filled once the context is built
};
Program* program = nullptr;

// The shell's setup hook: once, on the main thread, after the window exists and before the loop.
// Starts the update check on the pool, never awaited: it asks the update service once and, when an
// update exists, emits "update-available" to the page.
void on_setup(const std::shared_ptr<vyr::AppHandle>& app) {
  vyr::log::info("vyr_desktop", "✅ VYR Desktop initialized successfully");
  program->pool->post([app] { vyr::check_updates_on_start(*program->updater, vyr::shell_event_emitter(), app); });
}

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
  vyr::log::info("vyr_desktop", "🚀 VYR Desktop v" VYR_VERSION " starting...");

  program->started = new vyr::StartedState(vyr::build_app_state());

  // The shell's set-up: its random per-run invoke key first.
  vyr::window::ShellConfig shell;
  try {
    shell.invoke_key = vyr::window::new_invoke_key();
  } catch (const std::exception& e) {
    fail_start(std::string("❌ VYR Desktop failed to start: ") + e.what());
  }
  shell.restart_path = own_program_path();
  shell.before_restart = [] { vyr::end_in_order(program->started->state); };
  const char* automation = std::getenv(kAutomationSwitch);
  shell.allow_automation = automation && std::string_view(automation) == "1";
#ifdef VYR_BENCH
  if (const char* stamp = std::getenv("VYR_BENCH_STAMP_FILE")) shell.first_reply_stamp_path = stamp;
  shell.bench_route = bench_response;
#endif

  // The shell needs no plugins: program spawning, dialogs, notifications, file access, process
  // control, shortcuts and page HTTP are not offered to the page. Commands reach AppState through
  // the dispatcher, the shell's one invoke handler.
  program->registry = new vyr::CommandRegistry;
  program->updater_settings = std::make_shared<vyr::UpdaterSettingsSlot>();
  program->updater = new vyr::UpdaterConfig{.settings = program->updater_settings, .program_path = shell.restart_path};
  try {
    const char* path = std::getenv("PATH");  // read once, before any command runs
    vyr::register_all_commands(*program->registry, path ? path : "", *program->updater);
  } catch (const std::exception& e) {
    fail_start(std::string("Failed to register commands: ") + e.what());
  }
  program->registry->seal();
  program->dispatcher = new vyr::Dispatcher(*program->registry, program->started->state, *program->pool);
  shell.invoke = [dispatcher = program->dispatcher](vyr::InvokeRequest request) {
    return dispatcher->dispatch_command(std::move(request));
  };
  shell.on_setup = on_setup;

  const vyr::AppContext& context = vyr::build_app_context_on_own_thread(vyr::build_app_context);
  program->updater_settings->set(&context.updater);  // the context is never freed
  vyr::apply_app_context(context, shell);
  if (context.development_url) shell.development_origin = std::string(*context.development_url);

  if (const vyr::Status toolkit = vyr::window::start_toolkit(); !toolkit) {
    fail_start("❌ VYR Desktop failed to start: " + toolkit.error());
  }
  vyr::window::Shell::open(std::move(shell)).run();

  // The window is closed, by the user or by a stop signal: the one way to an orderly end. Workers
  // may still be busy with AppState, so nothing is joined or destroyed: the children started for
  // commands and the terminal sessions are killed with what they started, the writes in flight waited for and the containers
  // stopped (10 s at most), the kept receiver is released, output flushed, and the process ends
  // here (the browser bridge takes the end of its input as its order to close). A stop signal during the end is absorbed (the shell still takes them).
  vyr::end_in_order(program->started->state);
  program->started->events_rx.release();
  std::fflush(stdout);
  std::_Exit(0);
}
