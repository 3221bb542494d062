/*
 * Builds the one GTK window with a WebKit view over an ephemeral context that serves the vyr
 * scheme. Each scheme request goes either to take_page_call (the reserved call path) or to the
 * asset server or bench route. Policy handlers keep the top frame on the own origin or the
 * development origin. Every callback receives the same never-freed State through its user data,
 * and the_state reaches it from the reply hook. emit, restart and exit may be called from any
 * thread and hop to the main thread through run_on_main. start_toolkit must come before open, and
 * open before run.
 */
#include "window/shell.h"

#include <dirent.h>
#include <fcntl.h>
#include <glib-unix.h>
#include <gtk/gtk.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <optional>
#include <stdexcept>
#include <string_view>

#include "base/io.h"
#include "base/log.h"
#include "base/text.h"
#include "base/version.h"
#include "window/bridge_script.h"
#include "window/main_thread.h"
#include "window/own_scheme.h"
#include "window/page_calls.h"

namespace vyr {

namespace window {

// The application handle commands receive: every call goes to the one shell.
class ShellAppHandle final : public AppHandle {
 public:
  // Holds a raw pointer: open allocates the shell with new and never deletes it, so the pointer
  // stays valid for the process's life.
  explicit ShellAppHandle(Shell& shell) : shell_(&shell) {}
  bool emit(std::string_view name, const nlohmann::ordered_json& payload) const override {
    return shell_->emit(name, payload);
  }
  void restart() const override { shell_->restart(); }
  void exit(int code) const override { shell_->exit(code); }

 private:
  Shell* shell_;
};

// The log target of every line written here, and the scheme name registered with WebKit and with
// its security manager.
constexpr std::string_view kTarget = "vyr_desktop::shell";
constexpr std::string_view kScheme = "vyr";

// Shared by every signal handler and scheme callback, which all receive state_ as user data;
// stamped records whether the first-reply stamp has been claimed.
struct Shell::State {
  ShellConfig config;
  GtkWidget* window = nullptr;
  WebKitWebView* view = nullptr;
  WebKitWebContext* context = nullptr;
  std::shared_ptr<AppHandle> app;
  std::shared_ptr<WindowHandle> window_handle;
  std::shared_ptr<const PageCallSite> calls;
  std::atomic<bool> stamped{false};
};

namespace {

// Set by the constructor so that the after_reply hook in the call site can reach the state without
// capturing it.
Shell::State* the_state = nullptr;  // the one shell; never destroyed

// Runs before execv and _Exit, neither of which flushes stdio buffers, so buffered output would
// otherwise be lost.
void flush_output() { std::fflush(stdout); }

void write_first_reply_stamp(Shell::State& s) {
  // An empty path turns the stamp off; exchange returns the old flag, so only the first reply goes
  // on, and a failed open is not retried.
  if (s.config.first_reply_stamp_path.empty() || s.stamped.exchange(true)) return;
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  // Seconds and nanoseconds are folded into one count: 12 s and 345 ns give the text
  // "12000000345".
  const std::string text = std::to_string(static_cast<long long>(now.tv_sec) * 1'000'000'000LL + now.tv_nsec);
  const int fd = open(s.config.first_reply_stamp_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return;
  write_all(fd, text);
  close(fd);
}

// ---- the page's assets ------------------------------------------------------------------------

void on_scheme_request(WebKitURISchemeRequest* request, gpointer data) {
  auto* s = static_cast<Shell::State*>(data);
  const std::string_view uri = webkit_uri_scheme_request_get_uri(request);
  // Any URI outside the own location is finished with a not-found error, so WebKit is never left
  // waiting on it.
  if (!is_own_location(uri)) {
    GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "Not found");
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
    return;
  }
  const char* path = webkit_uri_scheme_request_get_path(request);
  // A call request is handed over whole; take_page_call answers it itself, now or later, so
  // nothing more is done here.
  if (is_call_path(path)) {
    take_page_call(request, s->calls);
    return;
  }
  AssetResponse answer;
  // The bench route is consulted only when set; a nullopt from it falls through to the page's
  // assets.
  if (std::optional<std::string> bench = s->config.bench_route ? s->config.bench_route(path) : std::nullopt) {
    answer = AssetResponse{.content_type = "application/json", .body = std::move(*bench)};
  } else {
    std::string nonce;
    // A fresh nonce is made for every asset response; if no random source is available, the
    // request fails rather than being served without one.
    try {
      nonce = make_nonce();
    } catch (const std::exception&) {
      GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_FAILED, "No random source");
      webkit_uri_scheme_request_finish_error(request, error);
      g_error_free(error);
      return;
    }
    answer = serve_asset(s->config.site, path, nonce);
  }

  respond_from_bytes(request, static_cast<unsigned>(answer.status), std::move(answer.body),
                     answer.content_type.c_str(), answer.headers);
}

// ---- navigation and windows -------------------------------------------------------------------

// The user-script pattern of origin's pages: its scheme and host, with no port, which WebKit's
// patterns cannot name (a pattern with one matches nothing). The navigation policy keeps the top
// frame on the development origin itself, so no page of another port gets the bridge.
std::string host_pattern(std::string_view origin) {
  const std::size_t host = origin.find("://");
  const std::size_t colon = origin.rfind(':');
  const bool port = host != std::string_view::npos && colon > host + 2 && colon + 1 < origin.size() &&
                    origin.find_first_not_of("0123456789", colon + 1) == std::string_view::npos;
  return std::string(port ? origin.substr(0, colon) : origin) + "/*";
}

bool allowed_location(const Shell::State& s, std::string_view uri) {
  if (is_own_location(uri)) return true;
  const std::string& dev = s.config.development_origin;
  return !dev.empty() && (uri == dev || (uri.starts_with(dev) && uri.substr(dev.size()).starts_with("/")));
}

gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                          gpointer data) {
  auto* s = static_cast<Shell::State*>(data);
  // Navigations are checked and new-window actions refused, both reported as handled; every other
  // decision type returns FALSE, leaving it to WebKit's default handling.
  switch (type) {
    case WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION: {
      WebKitNavigationAction* action =
          webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
      const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
      // A navigation whose request has no URI is refused like a foreign one.
      if (uri && allowed_location(*s, uri)) {
        webkit_policy_decision_use(decision);
      } else {
        log::warn(kTarget, "Navigation away from the application refused");
        webkit_policy_decision_ignore(decision);
      }
      return TRUE;
    }
    case WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION:
      log::warn(kTarget, "New window refused");
      webkit_policy_decision_ignore(decision);
      return TRUE;
    default:
      return FALSE;
  }
}

// Returning no view means no page ever gets a second web view.
GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction*, gpointer) { return nullptr; }

void on_web_process_terminated(WebKitWebView* view, WebKitWebProcessTerminationReason reason, gpointer) {
  const char* why = reason == WEBKIT_WEB_PROCESS_CRASHED              ? "crashed"
                    : reason == WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT ? "exceeded its memory limit"
                                                                       : "was ended";
  log::error(kTarget, "The page's process ended; reloading the page", {log::disp("reason", why)});
  // Reloads the same view, so the bridge script is injected again into the new page process.
  webkit_web_view_reload(view);
}

// Closes the window as the user does; its end ends the loop (on_window_destroy).
void close_window(Shell::State& s) {
  // Destroying the window emits "destroy", whose handler clears s.window, so any later call here
  // does nothing.
  if (s.window) gtk_widget_destroy(s.window);
}

void on_view_close(WebKitWebView*, gpointer data) { close_window(*static_cast<Shell::State*>(data)); }

void on_window_destroy(GtkWidget*, gpointer data) {
  auto* s = static_cast<Shell::State*>(data);
  // Cleared before quitting, so close signals or a failed restart that arrive afterwards find no
  // window to destroy.
  s->window = nullptr;
  gtk_main_quit();
}

// ---- stop signals -----------------------------------------------------------------------------

// Once the loop runs, these close the window, so that the program ends as when the user closes it.
constexpr int kCloseSignals[] = {SIGTERM, SIGINT, SIGHUP};

gboolean on_close_signal(gpointer data) {
  close_window(*static_cast<Shell::State*>(data));
  // Keeping the source installed means a repeated signal only reaches close_window again, which
  // then finds no window.
  return G_SOURCE_CONTINUE;  // a second one while the window closes is absorbed
}

// Takes each close signal on the main loop from now on, except one the program was started with
// ignored (SIGHUP under nohup, say): that one stays ignored.
void take_close_signals(Shell::State& s) {
  for (const int sig : kCloseSignals) {
    struct sigaction now {};
    // sa_handler is read only without SA_SIGINFO, since with that flag the handler lives in
    // sa_sigaction instead. This runs from run just before the loop starts, so until then the
    // signals keep their default action.
    if (sigaction(sig, nullptr, &now) == 0 && !(now.sa_flags & SA_SIGINFO) && now.sa_handler == SIG_IGN) continue;
    // GLib delivers the signal as a main-loop source, so close_window runs outside signal-handler
    // context.
    g_unix_signal_add(sig, on_close_signal, &s);
  }
}

// ---- automation (WebDriver) -------------------------------------------------------------------

WebKitWebView* on_automation_create_web_view(WebKitAutomationSession*, gpointer data) {
  // The session drives the existing main view instead of getting a new one.
  return static_cast<Shell::State*>(data)->view;
}

void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer data) {
  WebKitApplicationInfo* info = webkit_application_info_new();
  webkit_application_info_set_name(info, "VYR Desktop");
  webkit_application_info_set_version(info, kVersionMajor, kVersionMinor, kVersionPatch);
  webkit_automation_session_set_application_info(session, info);
  webkit_application_info_unref(info);
  // The session is given the same state, so its create-web-view handler can find the view.
  g_signal_connect(session, "create-web-view", G_CALLBACK(on_automation_create_web_view), data);
}

// ---- GLib log records -------------------------------------------------------------------------

GLogWriterOutput forward_glib_record(GLogLevelFlags level, const GLogField* fields, gsize count, gpointer) {
  log::Level ours;
  // Levels are tested as flags, highest first; ERROR and CRITICAL both map to the program's Error.
  if (level & (G_LOG_LEVEL_ERROR | G_LOG_LEVEL_CRITICAL)) {
    ours = log::Level::Error;
  } else if (level & G_LOG_LEVEL_WARNING) {
    ours = log::Level::Warn;
  } else if (level & (G_LOG_LEVEL_MESSAGE | G_LOG_LEVEL_INFO)) {
    ours = log::Level::Info;
  } else {
    // Reporting the record as handled keeps GLib from writing the dropped DEBUG record anywhere
    // else.
    return G_LOG_WRITER_HANDLED;  // DEBUG is dropped
  }
  std::string domain = "glib";
  std::string message;
  for (gsize i = 0; i < count; ++i) {
    const std::string_view key = fields[i].key;
    if (!fields[i].value) continue;
    const auto* text = static_cast<const char*>(fields[i].value);
    // A negative length marks a NUL-terminated value; otherwise the stated length bounds it.
    const std::string_view value = fields[i].length < 0 ? std::string_view(text)
                                                        : std::string_view(text, static_cast<std::size_t>(fields[i].length));
    // A record without GLIB_DOMAIN keeps the "glib" target; both texts pass through lossy_utf8
    // before reaching the logger.
    if (key == "GLIB_DOMAIN") domain = lossy_utf8(value);
    if (key == "MESSAGE") message = lossy_utf8(value);
  }
  log::write(ours, domain, message);
  return G_LOG_WRITER_HANDLED;
}

// Used before execv, so the restarted program inherits only descriptors 0 to 2.
void set_every_descriptor_close_on_exec() {
  DIR* dir = opendir("/proc/self/fd");
  if (!dir) return;
  const int own = dirfd(dir);
  while (dirent* entry = readdir(dir)) {
    const int fd = std::atoi(entry->d_name);
    // "." and ".." parse to 0 and are skipped with the standard streams; the directory's own
    // descriptor is closed by closedir anyway.
    if (fd <= 2 || fd == own) continue;
    const int flags = fcntl(fd, F_GETFD);
    if (flags >= 0) fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
  }
  closedir(dir);
}

}  // namespace

Status start_toolkit() {
  // The writer is installed before GTK starts, so GTK's own start-up records are forwarded too.
  g_log_set_writer_func(forward_glib_record, nullptr, nullptr);
  gtk_disable_setlocale();
  if (!gtk_init_check(nullptr, nullptr)) {
    const char* display = g_getenv("DISPLAY");
    if (!display || !*display) return Failure{"cannot open display"};
    return Failure{"cannot open display " + std::string(display)};
  }
  return Done{};
}

Shell::Shell(ShellConfig config) : state_(new State{.config = std::move(config)}) {
  State& s = *state_;
  the_state = state_;
  s.app = std::make_shared<ShellAppHandle>(*this);
  s.window_handle = std::make_shared<WindowHandle>(s.config.window.label, s.app);
  // The call site copies what the calls need from the config; it is shared as const, so
  // take_page_call can keep it while a call is settled asynchronously.
  s.calls = std::make_shared<const PageCallSite>(PageCallSite{
      .invoke_key = s.config.invoke_key,
      .invoke = s.config.invoke,
      .app = s.app,
      .window = s.window_handle,
      .development_origin = s.config.development_origin,
      .max_body = s.config.max_call_bytes,
      .after_reply = [] {
        if (the_state) write_first_reply_stamp(*the_state);
      }});
  const bool development = !s.config.development_origin.empty();

  // The page's process set-up: an ephemeral context (nothing is stored on disk) with our scheme.
  s.context = webkit_web_context_new_ephemeral();
  // No destroy notify is given, because the state is never freed.
  webkit_web_context_register_uri_scheme(s.context, std::string(kScheme).c_str(), on_scheme_request, state_, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(s.context);
  webkit_security_manager_register_uri_scheme_as_secure(security, std::string(kScheme).c_str());
  // Marking the scheme CORS-enabled lets a page of the development origin send cross-origin calls
  // to it, which take_page_call answers, preflight included.
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, std::string(kScheme).c_str());
  if (s.config.allow_automation) {
    webkit_web_context_set_automation_allowed(s.context, TRUE);
    g_signal_connect(s.context, "automation-started", G_CALLBACK(on_automation_started), state_);
  }

  // The bridge: top frame of our origin only, before any page script runs. It calls through our
  // scheme (page_calls.h).
  WebKitUserContentManager* content = webkit_user_content_manager_new();
  const std::string source = bridge_script(s.config.invoke_key);
  std::string dev_pattern = development ? host_pattern(s.config.development_origin) : std::string();
  const std::string own_pattern = std::string(kOwnOrigin) + "/*";
  // The list is null-terminated, so outside development the second null ends it after the own
  // pattern; the pattern strings must stay alive until the script is made.
  const char* allow_list[] = {own_pattern.c_str(), development ? dev_pattern.c_str() : nullptr, nullptr};
  WebKitUserScript* script =
      webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow_list, nullptr);
  webkit_user_content_manager_add_script(content, script);
  webkit_user_script_unref(script);

  WebKitSettings* settings = webkit_settings_new();
  // Developer extras are turned on only when a development origin is set.
  webkit_settings_set_enable_developer_extras(settings, development);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);

  s.view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", s.context, "user-content-manager",
                                        content, "settings", settings, "is-controlled-by-automation",
                                        s.config.allow_automation ? TRUE : FALSE, nullptr));
  // The view holds its own references to settings and content, so the local ones are dropped.
  g_object_unref(settings);
  g_object_unref(content);
  g_signal_connect(s.view, "decide-policy", G_CALLBACK(on_decide_policy), state_);
  g_signal_connect(s.view, "create", G_CALLBACK(on_create), state_);
  g_signal_connect(s.view, "web-process-terminated", G_CALLBACK(on_web_process_terminated), state_);
  g_signal_connect(s.view, "close", G_CALLBACK(on_view_close), state_);

  // The window.
  const WindowSpec& w = s.config.window;
  s.window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(s.window), w.title.c_str());
  gtk_window_set_default_size(GTK_WINDOW(s.window), w.width, w.height);
  GdkGeometry geometry{};
  geometry.min_width = w.min_width;
  geometry.min_height = w.min_height;
  gtk_window_set_geometry_hints(GTK_WINDOW(s.window), nullptr, &geometry, GDK_HINT_MIN_SIZE);
  // An icon is set only when the data holds exactly side x side RGBA pixels (a side of 32 needs
  // 4096 bytes). The pixbuf borrows the bytes without copying, which is why they must last for the
  // process.
  if (w.icon_side > 0 && w.icon_rgba.size() == static_cast<std::size_t>(w.icon_side * w.icon_side * 4)) {
    GdkPixbuf* icon = gdk_pixbuf_new_from_data(w.icon_rgba.data(), GDK_COLORSPACE_RGB, TRUE, 8, w.icon_side,
                                               w.icon_side, w.icon_side * 4, nullptr, nullptr);
    gtk_window_set_icon(GTK_WINDOW(s.window), icon);
    g_object_unref(icon);
  }
  g_signal_connect(s.window, "destroy", G_CALLBACK(on_window_destroy), state_);
  gtk_container_add(GTK_CONTAINER(s.window), GTK_WIDGET(s.view));

  // Development loads the dev server's root in place of the embedded page.
  const std::string start = development ? s.config.development_origin + "/" : std::string(kOwnOrigin) + "/";
  webkit_web_view_load_uri(s.view, start.c_str());
  gtk_widget_show_all(s.window);
}

// Never deleted: the shell and its state outlive every callback and handle.
Shell& Shell::open(ShellConfig config) { return *new Shell(std::move(config)); }

void Shell::run() {
  // on_setup runs before the close signals are taken, and gtk_main blocks until on_window_destroy
  // quits it.
  if (state_->config.on_setup) state_->config.on_setup(state_->app);
  take_close_signals(*state_);
  gtk_main();
}

const std::shared_ptr<AppHandle>& Shell::app() const { return state_->app; }
const std::shared_ptr<WindowHandle>& Shell::window() const { return state_->window_handle; }
WebKitWebView* Shell::view() const { return state_->view; }

bool Shell::emit(std::string_view name, const nlohmann::ordered_json& payload) {
  // An invalid name is refused on the caller's thread, before anything is queued; true means
  // queued, not delivered.
  if (!valid_event_name(name)) return false;
  // The replace handler substitutes invalid UTF-8 in strings instead of throwing.
  std::string text = payload.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
  run_on_main([s = state_, name = std::string(name), text = std::move(text)] {
    // After the window is gone, the view may be null and the event is dropped.
    if (!s->view) return;
    GVariantDict arguments;
    g_variant_dict_init(&arguments, nullptr);
    g_variant_dict_insert_value(&arguments, "n", g_variant_new_string(name.c_str()));
    g_variant_dict_insert_value(&arguments, "p", g_variant_new_string(text.c_str()));
    // Name and payload travel as arguments n and p instead of being spliced into the script text,
    // and the page parses p back from JSON.
    webkit_web_view_call_async_javascript_function(s->view, "window.__VYR_IPC__.__emit(n, JSON.parse(p));", -1,
                                                   g_variant_dict_end(&arguments), nullptr, nullptr, nullptr,
                                                   nullptr, nullptr);
  });
  return true;
}

void Shell::restart() {
  run_on_main([s = state_] {
    log::info(kTarget, "Restarting");
    if (s->config.before_restart) s->config.before_restart();
    flush_output();
    // execv returns only on failure; on success, the new program replaces this process image.
    set_every_descriptor_close_on_exec();
    const std::string& path = s->config.restart_path;
    char* const argv[] = {const_cast<char*>(path.c_str()), nullptr};
    execv(path.c_str(), argv);
    log::error(kTarget, "Restart failed", {log::str("error", system_error_text(errno))});
    // What the program started has been ended for good: it cannot go on as it was.
    if (s->config.before_restart) close_window(*s);
  });
}

void Shell::exit(int code) {
  run_on_main([code] {
    flush_output();
    // _Exit runs no atexit handlers or static destructors, which is why stdout is flushed just
    // before.
    std::_Exit(code);
  });
}

}  // namespace window
}  // namespace vyr
