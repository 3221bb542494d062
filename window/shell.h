// The window's shell on GTK 3 + WebKitGTK: one window showing the embedded page from
// vyr://localhost/, the page's IPC bridge, events to the page, restart and exit.
//
// Threads: start_toolkit, Shell::open and Shell::run belong to the main thread, which then runs the
// event loop for the rest of the process; GTK and WebKit are touched only there. Calls arrive on
// the main thread and are answered from whichever thread settles them (the answer hops back).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/result.h"
#include "ipc/app_handle.h"
#include "ipc/command_args.h"
#include "window/asset_server.h"
#include "window/ipc_gate.h"

typedef struct _WebKitWebView WebKitWebView;

namespace vyr::window {

struct WindowSpec {
  std::string label = "main";
  std::string title;
  int width = 0;  // default size, logical pixels
  int height = 0;
  int min_width = 0;  // GTK keeps every resize at or above this
  int min_height = 0;
  std::span<const std::uint8_t> icon_rgba;  // side x side RGBA pixels; borrowed for the process's life
  int icon_side = 0;
};

struct ShellConfig {
  WindowSpec window;
  AssetSite site;
  std::string invoke_key;  // new_invoke_key(); given to the bridge, compared on every call
  InvokeHandler invoke;    // called on the main thread; must not block
  // Called once on the main thread after the window exists and before the loop runs.
  std::function<void(const std::shared_ptr<AppHandle>&)> on_setup;
  // Development builds: the page's dev server origin (e.g. "http://localhost:1420"), loaded in
  // place of the embedded page and allowed for navigation; developer extras on. Empty otherwise.
  std::string development_origin;
  // Let WebKitWebDriver drive the window (its automation session gets the main view).
  bool allow_automation = false;
  // The program file restart() executes, read at start-up.
  std::string restart_path;
  // Called by restart() on the main thread just before the program file is executed (the program's
  // orderly end); restart() goes on once it returns. Should the file then fail to execute, the
  // window is closed: the program ends as when the user closes it.
  std::function<void()> before_restart;
  // The most bytes a call's body may hold; a longer one is refused before any command runs (see
  // pass_call). Tests set a smaller one.
  std::size_t max_call_bytes = kPayloadMaxBytes;
  // Benchmark builds only: a request for a path this answers (a JSON text) is served with that text
  // in place of the page's assets, so that a benchmark can time WebKit's own delivery of a response.
  std::function<std::optional<std::string>(std::string_view path)> bench_route;
  // When set, CLOCK_MONOTONIC nanoseconds are written there as decimal text when the first call is
  // answered (benchmarks only).
  std::string first_reply_stamp_path;
};

// Forwards GLib's log records into the program's logger (log domain as target, DEBUG dropped),
// then starts GTK without letting it change the process locale. Fails with a description (for
// example "cannot open display") when GTK cannot start. Call once, on the main thread.
Status start_toolkit();

class Shell {
 public:
  // Creates the window and the view and starts loading the page. Call once, on the main thread,
  // after start_toolkit succeeded. The shell lives until the process ends.
  static Shell& open(ShellConfig config);

  // Calls on_setup, then runs the event loop until the window is closed (by the user, by the page's
  // close, or by WebDriver). While the loop runs, SIGTERM, SIGINT and SIGHUP close it too, unless
  // the program was started with that signal ignored; before, they keep their default action.
  // Main thread only.
  void run();

  // The handles lent to commands.
  const std::shared_ptr<AppHandle>& app() const;
  const std::shared_ptr<WindowHandle>& window() const;

  // The main view, for in-process tests. Main thread only.
  WebKitWebView* view() const;

  // See AppHandle. Any thread. restart() runs before_restart first, on the main thread.
  bool emit(std::string_view name, const nlohmann::ordered_json& payload);
  void restart();
  void exit(int code);

  struct State;

 private:
  explicit Shell(ShellConfig config);
  State* state_;
};

}  // namespace vyr::window
