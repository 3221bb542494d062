// The real window in this process, for the window's tests: the shell is one per process, so every
// test of the program shares one World, built on first use and kept until the process ends.
#pragma once

#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <thread>

#include "app/app_commands.h"
#include "base/io.h"
#include "base/log.h"
#include "desktop/app_context.h"
#include "desktop/shell_settings.h"
#include "window/bridge_script.h"
#include "window/shell.h"
#include "tests/support/test_desktop.h"

namespace vyr::test {

using nlohmann::json;
using namespace std::chrono_literals;

// Records every policy violation from document start, before any page script runs.
inline constexpr const char* kViolationRecorder = R"JS(
window.__violations = [];
document.addEventListener('securitypolicyviolation', function (e) {
  window.__violations.push({ directive: e.violatedDirective, policy: e.originalPolicy });
});
)JS";

template <class Pred>
bool pump_until(Pred done, std::chrono::milliseconds limit = 30s) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

// What restart() executes here: a script that reports its open descriptors and exits 42.
inline std::string restart_program() {
  static const std::string path = [] {
    std::string p = testing::TempDir() + "vyr_restart_probe.sh";
    // The shell's own descriptors, listed without a pipe or subshell: 3 is the folder being listed,
    // 10 dash's script file.
    std::ofstream(p) << "#!/bin/sh\nprintf 'restarted with fds: ' >&2\n"
                        "for f in /proc/$$/fd/*; do printf '%s ' \"${f##*/}\" >&2; done\necho >&2\nexit 42\n";
    std::filesystem::permissions(p, std::filesystem::perms::owner_all);
    return p;
  }();
  return path;
}

// Runs body as an async function in view's page; the result as JSON text, or "error: …" (after
// limit: "error: no answer").
inline std::string run_js(WebKitWebView* view, const char* body, std::chrono::milliseconds limit, GVariant* args = nullptr) {
  struct Call {
    bool done = false;
    std::string result;
  };
  auto* call = new Call;  // freed once answered; a call that never answers keeps it
  webkit_web_view_call_async_javascript_function(
      view, body, -1, args, nullptr, nullptr, nullptr,
      [](GObject* source, GAsyncResult* res, gpointer data) {
        auto* c = static_cast<Call*>(data);
        GError* error = nullptr;
        JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), res, &error);
        if (value) {
          char* text = jsc_value_to_json(value, 0);
          c->result = text ? text : "undefined";
          g_free(text);
          g_object_unref(value);
        } else {
          c->result = std::string("error: ") + error->message;
          g_error_free(error);
        }
        c->done = true;
      },
      call);
  if (!pump_until([&] { return call->done; }, limit)) return "error: no answer";
  std::string result = std::move(call->result);
  delete call;
  return result;
}

// The program's pieces this test needs, built once: the shell is one per process. With a
// development origin, the window shows a blank page of that origin (nothing need serve it) in
// place of the embedded page.
struct World {
  explicit World(const std::string& development_origin = std::string())
      : desktop(
            make_app_state("/nonexistent", AppConfig{}, AiBrainConfig{}),
            [](CommandRegistry& registry) {
              register_app_commands(registry, "");
              registry.add<"record_event">([](std::string type, std::optional<json> data) {  // an echo
                return json{{"eventType", std::move(type)}, {"data", data ? std::move(*data) : json()}};
              });
            },
            WorkerPool::kDefaultMaxThreads) {
    context = new AppContext(build_app_context());
    window::ShellConfig config;
    config.invoke_key = invoke_key;
    config.restart_path = restart_program();
    config.before_restart = [] { write_all(STDERR_FILENO, "the end ran before the restart\n"); };
    config.invoke = [this](InvokeRequest r) {
      // A command whose body settles with no answer, as install_update does before its restart.
      if (r.command == "install_update") {
        Resolver(kCommands[find_command("install_update")].name, std::move(r.settle)).settle(Answer::none());
        return true;
      }
      return desktop.dispatcher->dispatch_command(std::move(r));
    };
    apply_app_context(*context, config);
    config.max_call_bytes = kMaxCallBytes;
    config.development_origin = development_origin;
    if (const Status toolkit = window::start_toolkit(); !toolkit) throw std::runtime_error(toolkit.error());
    shell = &window::Shell::open(std::move(config));
    WebKitUserContentManager* content = webkit_web_view_get_user_content_manager(shell->view());
    WebKitUserScript* recorder =
        webkit_user_script_new(kViolationRecorder, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(content, recorder);
    webkit_user_script_unref(recorder);
    if (!development_origin.empty()) {
      webkit_web_view_load_html(shell->view(), "<html><body>development</body></html>", (development_origin + "/").c_str());
      const std::string ready = json(development_origin + " object").dump();
      loaded = pump_until([&] { return js("return location.origin + ' ' + typeof window.__VYR_IPC__;") == ready; });
      return;
    }
    webkit_web_view_reload(shell->view());  // so the recorder sees the whole load
    loaded = pump_until([this] { return js("return document.body.innerText.includes('Capabilities (');") == "true"; });
  }

  // The bound of a call's body here: above every call the tests make but the one that passes it.
  static constexpr std::size_t kMaxCallBytes = std::size_t{16} << 20;

  // A script that POSTs body (a JS expression) as a call to name with the key the script's `key`
  // names, and returns [status, the answer's JSON value]; "failed: ..." when the request fails.
  // headers: more members of the headers' JS object ("'X-A': 'b', ").
  static std::string post_call(const std::string& name, const std::string& body, const char* type = "application/json",
                               const std::string& headers = std::string()) {
    return "const r = await fetch('vyr://localhost/__ipc/" + name + "', {method: 'POST', body: " + body +
           ", headers: {" + headers + "'Content-Type': '" + type + "', 'X-VYR-Invoke-Key': key}}).catch(e => 'failed: ' + e);"
           "return typeof r === 'string' ? r : [r.status, await r.json()];";
  }

  // How long js() waits for the page's answer: milliseconds on an idle machine, but a loaded one
  // (the sanitized tests side by side) has taken more than ten seconds over the long strings.
  static constexpr auto kAnswerLimit = 120s;

  // Runs body as an async function in the page; see run_js.
  std::string js(const char* body, GVariant* args = nullptr) { return run_js(shell->view(), body, kAnswerLimit, args); }

  const std::string invoke_key = window::new_invoke_key();
  test::TestDesktop desktop;
  AppContext* context = nullptr;
  window::Shell* shell = nullptr;
  bool loaded = false;
};

// Captures the logger's lines in a close-on-exec file while it lives: page processes started
// meanwhile must not inherit it.
class LogFile {
 public:
  LogFile() : fd_(open("/tmp", O_TMPFILE | O_RDWR | O_CLOEXEC, 0600)) {
    if (!fd_) throw std::runtime_error("no temporary file");
    log::init(false);
    log::set_log_fd(fd_.get());
  }
  ~LogFile() { log::set_log_fd(STDOUT_FILENO); }
  std::string take() {
    log::set_log_fd(STDOUT_FILENO);
    std::string out;
    char buf[4096];
    ssize_t n;
    for (off_t at = 0; (n = pread(fd_.get(), buf, sizeof buf, at)) > 0; at += n) out.append(buf, static_cast<std::size_t>(n));
    return out;
  }

 private:
  UniqueFd fd_;
};

// The WebKitWebProcess started by pid, or 0.
inline pid_t web_process_of(pid_t parent) {
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string name = entry.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream in(entry.path() / "stat");
    std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const std::size_t open = stat.find('(');
    const std::size_t close = stat.rfind(')');
    if (open == std::string::npos || close == std::string::npos) continue;
    std::istringstream rest(stat.substr(close + 2));
    char state;
    pid_t ppid = 0;
    rest >> state >> ppid;
    if (ppid == parent && stat.substr(open + 1, close - open - 1).starts_with("WebKitWebProces")) {
      return static_cast<pid_t>(std::stoi(name));
    }
  }
  return 0;
}

inline World& world() {
  static World* w = new World;  // lives as long as the process, as the shell does
  return *w;
}

}  // namespace vyr::test
