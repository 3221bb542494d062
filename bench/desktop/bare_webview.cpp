// bench_bare_webview: the baseline for vyr_desktop's start-up figures. A bare WebKitGTK window that
// loads the same embedded page through the same shell (scheme handler, policy, WebKit settings),
// with no application behind it: no worker pool, no AppState, no dispatcher. Every call is answered
// at once on the main thread with a canned answer. Writes the first-answer stamp to the file named
// by VYR_BENCH_STAMP_FILE, as vyr_desktop does in benchmark builds.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "desktop/app_context.h"
#include "desktop/shell_settings.h"
#include "window/bridge_script.h"
#include "window/shell.h"

namespace {

// What get_capabilities answers on a typical machine; the page renders it as vyr_desktop's would.
constexpr const char* kCapabilities =
    R"J({"sandbox":{"enabled":true,"languages":["node","python","bash"],"max_timeout_secs":120,)J"
    R"J("file_system_access":true,"package_install":true},"terminal":{"enabled":true,"max_sessions":5,)J"
    R"J("interactive_repl":true,"allowlisted_commands":["ls","cat","grep","find","git","npm","pip","node",)J"
    R"J("python","docker"]},"git":{"enabled":true,"operations":["status","diff","log","branch","add","commit"]},)J"
    R"J("docker":{"enabled":true,"installed":true,"version":null},"browser":{"enabled":true,)J"
    R"J("engine":"Chromium (headless)","headless":true},"oracle":{"enabled":true,"driver_available":false,)J"
    R"J("supports_r12":true,"supports_fusion":true},"cloud":{"connected":false,"user_email":null},)J"
    R"J("runtimes":{"node":"available","python":"available","bash":"available","git":"available",)J"
    R"J("npm":"available","pip":"available"}})J";

}  // namespace

int main() {
  const vyr::AppContext context = vyr::build_app_context();
  vyr::window::ShellConfig shell;
  shell.invoke_key = vyr::window::new_invoke_key();
  shell.invoke = [](vyr::InvokeRequest request) {
    request.settle(request.command == "get_capabilities" ? vyr::Answer::resolved(kCapabilities)
                                                         : vyr::Answer::resolved("null"));
    return true;
  };
  vyr::apply_app_context(context, shell);
  if (const char* stamp = std::getenv("VYR_BENCH_STAMP_FILE")) shell.first_reply_stamp_path = stamp;
  if (const vyr::Status toolkit = vyr::window::start_toolkit(); !toolkit) {
    std::fprintf(stderr, "bench_bare_webview: %s\n", toolkit.error().c_str());
    return 1;
  }
  vyr::window::Shell::open(std::move(shell)).run();
  std::fflush(stdout);
  std::_Exit(0);
}
