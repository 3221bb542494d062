// The real window in this process, under Xvfb: the page loads under its policy with no violation,
// the policy is in force, events reach the page intact, and the minimum size holds.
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

namespace vyr {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// Records every policy violation from document start, before any page script runs.
constexpr const char* kViolationRecorder = R"JS(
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
std::string restart_program() {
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
std::string run_js(WebKitWebView* view, const char* body, std::chrono::milliseconds limit, GVariant* args = nullptr) {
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

// The program's pieces this test needs, built once: the shell is one per process.
struct World {
  World()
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
    if (const Status toolkit = window::start_toolkit(); !toolkit) throw std::runtime_error(toolkit.error());
    shell = &window::Shell::open(std::move(config));
    WebKitUserContentManager* content = webkit_web_view_get_user_content_manager(shell->view());
    WebKitUserScript* recorder =
        webkit_user_script_new(kViolationRecorder, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(content, recorder);
    webkit_user_script_unref(recorder);
    webkit_web_view_reload(shell->view());  // so the recorder sees the whole load
    loaded = pump_until([this] { return js("return document.body.innerText.includes('Capabilities (');") == "true"; });
  }

  // The bound of a call's body here: above every call the tests make but the one that passes it.
  static constexpr std::size_t kMaxCallBytes = std::size_t{16} << 20;

  // A script that POSTs body (a JS expression) as a call to name with the key the script's `key`
  // names, and returns [status, the answer's JSON value]; "failed: ..." when the request fails.
  static std::string post_call(const std::string& name, const std::string& body, const char* type = "application/json") {
    return "const r = await fetch('vyr://localhost/__ipc/" + name + "', {method: 'POST', body: " + body +
           ", headers: {'Content-Type': '" + type + "', 'X-VYR-Invoke-Key': key}}).catch(e => 'failed: ' + e);"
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
pid_t web_process_of(pid_t parent) {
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

World& world() {
  static World* w = new World;  // lives as long as the process, as the shell does
  return *w;
}

TEST(ShellWindow, ThePageLoadsWithNoPolicyViolationAndNoOuterScrollBar) {
  World& w = world();
  ASSERT_TRUE(w.loaded) << w.js("return document.body.innerText;");
  EXPECT_EQ(w.js("return window.__violations;"), "[]");
  EXPECT_EQ(w.js("const e = document.documentElement;"
                 "return e.scrollHeight <= innerHeight && e.scrollWidth <= innerWidth;"),
            "true");
  EXPECT_EQ(w.js("return document.title;"), "\"VYR AI Consultant\"");
}

TEST(ShellWindow, ThePolicyIsInForceWithTheStyleTagsNonce) {
  World& w = world();
  ASSERT_TRUE(w.loaded);
  w.js(R"JS(
    window.__violations = [];
    const inline = document.createElement('script');
    inline.textContent = 'window.__ranInline = true;';
    document.body.appendChild(inline);
    const styled = document.createElement('div');
    styled.setAttribute('style', 'color: red');
    document.body.appendChild(styled);
    fetch('https://outside.invalid/x').catch(() => {});
  )JS");
  ASSERT_TRUE(pump_until([&] { return w.js("return window.__violations.length >= 3;") == "true"; }, 10s))
      << w.js("return window.__violations;");
  EXPECT_EQ(w.js("return window.__ranInline === true;"), "false");
  EXPECT_EQ(w.js("return window.__violations.map(v => v.directive).sort();"),
            R"(["connect-src","script-src-elem","style-src-attr"])");
  const std::string nonce = w.js("return document.querySelector('style').nonce;");
  ASSERT_GT(nonce.size(), 20u) << nonce;
  EXPECT_EQ(w.js("const n = document.querySelector('style').nonce;"
                 "return window.__violations.every(v => v.policy.includes(\"'nonce-\" + n + \"'\"));"),
            "true");
}

TEST(ShellWindow, AnEventFromAWorkerArrivesEqual) {
  World& w = world();
  ASSERT_TRUE(w.loaded);
  w.js("window.__got = []; window.__VYR_IPC__.listen('chat-token', e => window.__got.push(e.payload));");
  // Keys out of alphabetical order: they arrive in the order sent.
  const nlohmann::ordered_json payload = {{"token", "say \"hi\" \\ back\xE2\x80\xA8line \xE2\x80\xA9 end </script>"},
                                          {"n", 3}};
  bool sent = false;
  std::thread([&] { sent = w.shell->app()->emit("chat-token", payload); }).join();
  EXPECT_TRUE(sent);
  EXPECT_FALSE(w.shell->app()->emit("chat token", payload));  // not an event name
  ASSERT_TRUE(pump_until([&] { return w.js("return window.__got.length;") == "1"; }, 10s));
  EXPECT_EQ(json::parse(w.js("return window.__got[0];")), json(payload));
  // The object's own order, read on the page (an object returned from it would not keep it).
  EXPECT_EQ(w.js("return Object.keys(window.__got[0]);"), R"(["token","n"])");
}

// Long strings travel after the payload's text, cut by their lengths, and long answers come back as
// the response's bytes; both arrive equal, whatever their characters.
TEST(ShellWindow, LongStringsAndLongAnswersArriveEqual) {
  World& w = world();
  ASSERT_TRUE(w.loaded);
  EXPECT_EQ(w.js(R"JS(
    const pairs = 'a' + '\u{1F600}'.repeat(600000);  // four-byte characters, two units each
    const data = {
      blank: '', escapes: '\0\n"\\'.repeat(0x4000), lines: '\u2028'.repeat(0xFFFF),
      list: ['x'.repeat(0x10000), 'short', pairs, 'x'.repeat(0x10000)], n: -1.5e300, nested: [[{z: pairs}]],
    };
    const eventType = pairs + '\0';
    const got = await window.__VYR_IPC__.invoke('record_event', {eventType, data});
    return JSON.stringify(got) === JSON.stringify({data, eventType});
  )JS"), "true");
  // A long text of short strings goes as a request without pieces, a short one as a message.
  for (const char* count : {"20000", "3"}) {
    const std::string script = std::string("const data = Array(") + count + ").fill('short \\u00e9');"
                               "const got = await window.__VYR_IPC__.invoke('record_event', {eventType: 'x', data});"
                               "return JSON.stringify(got) === JSON.stringify({data, eventType: 'x'});";
    EXPECT_EQ(w.js(script.c_str()), "true") << count;
  }
  // A long string that is not well-formed stays in the text, which is refused as before.
  EXPECT_EQ(w.js("return await window.__VYR_IPC__.invoke('record_event', {eventType: 'a'.repeat(70000) + '\\uD800'})"
                 ".catch(e => e);"),
            R"("invalid args `eventType` for command `record_event`: the IPC payload is not valid JSON")");
}

// A payload a million levels deep, posted as the bridge posts, is answered.
TEST(ShellWindow, AMillionLevelsDeepPayloadIsAnswered) {
  World& w = world();
  ASSERT_TRUE(w.loaded);
  const std::string script = "const key = '" + w.invoke_key + "';" +
                             World::post_call("update_config", "'{\"updates\":' + '['.repeat(1e6) + ']'.repeat(1e6) + '}'");
  EXPECT_EQ(json::parse(w.js(script.c_str())),
            (json{400, "invalid args `updates` for command `update_config`: the IPC payload nests deeper than 512 levels"}));
}

// Calls the gate refuses before any command runs: each is answered, and only the key's refusal is
// logged as an error.
TEST(ShellWindow, AWrongKeyOrAnOversizedBodyIsRefusedBeforeAnyCommandRuns) {
  World& w = world();
  ASSERT_TRUE(w.loaded);
  const std::string bound = std::to_string(World::kMaxCallBytes);
  const std::string key = "const key = '" + w.invoke_key + "';";
  const struct {
    std::string script;
    json expected;
  } cases[] = {
      {"const key = 'ab'.repeat(32);" + World::post_call("record_event", "'{\"eventType\":\"x\"}'"),
       json{400, "Invalid IPC invoke key"}},
      {"const key = undefined;" + World::post_call("record_event", "'{\"eventType\":\"x\"}'"),
       json{400, "Invalid IPC invoke key"}},
      // The message handler small calls take checks the key the same way.
      {"return [400, JSON.parse(await window.webkit.messageHandlers.vyrIpc.postMessage({cmd: 'record_event', "
       "key: 'ab'.repeat(32), body: '{\"eventType\":\"x\"}'}))];",
       json{400, "Invalid IPC invoke key"}},
      // One byte over the bound: the echo would answer it, were it run.
      {key + World::post_call("record_event", "'{\"eventType\":\"' + 'x'.repeat(" + bound + " - 15) + '\"}'"),
       json{400, "invalid args `eventType` for command `record_event`: the IPC payload is not valid JSON"}},
      {key + World::post_call("record_event", "new Uint8Array(" + bound + " + 1)", "application/octet-stream"),
       json{400, "invalid args `eventType` for command `record_event`: command record_event expected a value for key "
                 "eventType but the IPC call used a bytes payload"}},
      {key + World::post_call("get_config", "new Uint8Array(" + bound + " + 1)", "application/octet-stream"),
       json{400, "Invalid IPC call"}},
      // Through the bridge, whose long string's length alone passes the bound: refused unread.
      {"return [400, await window.__VYR_IPC__.invoke('record_event', {eventType: 'x'.repeat(" + bound +
           ")}).catch(e => e)];",
       json{400, "invalid args `eventType` for command `record_event`: the IPC payload is not valid JSON"}},
  };
  for (const auto& c : cases) {
    LogFile capture;
    EXPECT_EQ(json::parse(w.js(c.script.c_str())), c.expected) << c.script.substr(0, 200);
    const std::string log = capture.take();
    const bool key_refused = c.expected[1] == "Invalid IPC invoke key";
    EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), key_refused ? 1 : 0) << log;
    if (key_refused) EXPECT_NE(log.find(" ERROR vyr_desktop::ipc: IPC call refused"), std::string::npos) << log;
  }
  // At the bound itself the call runs.
  const std::string at_bound = key + "const r = await fetch('vyr://localhost/__ipc/record_event', {method: 'POST', "
                               "body: '{\"eventType\":\"' + 'x'.repeat(" + bound + " - 16) + '\"}', headers: "
                               "{'Content-Type': 'application/json', 'X-VYR-Invoke-Key': key}});"
                               "return [r.status, (await r.json()).eventType.length];";
  EXPECT_EQ(json::parse(w.js(at_bound.c_str())), (json{200, World::kMaxCallBytes - 16}));
}

// Requests the bridge would never make are refused as malformed calls before any command runs:
// long strings whose lengths do not match the body or that are not UTF-8, a mark too short, strings
// beside bytes, another content type, no command name, another method.
TEST(ShellWindow, AMalformedRequestIsRefusedBeforeAnyCommandRuns) {
  World& w = world();
  ASSERT_TRUE(w.loaded);
  const std::string mark = "'vyr-string-0123456789abcdef-'";
  const std::string text = "'{\"eventType\":\"' + " + mark + " + '0\"}'";  // 45 units
  const struct {
    const char* label;
    std::string path, body, headers;  // headers: JS object members besides the key
    json expected;
  } cases[] = {
      {"parts that are not numbers", "record_event", text,
       "'Content-Type': 'application/json', 'X-VYR-Body-Parts': '45,x', 'X-VYR-String-Mark': " + mark,
       {400, "Invalid IPC call"}},
      {"a body longer than its parts", "record_event", text + " + 'abc'",
       "'Content-Type': 'application/json', 'X-VYR-Body-Parts': '45,2', 'X-VYR-String-Mark': " + mark,
       {400, "Invalid IPC call"}},
      {"a body shorter than its parts", "record_event", text + " + 'abc'",
       "'Content-Type': 'application/json', 'X-VYR-Body-Parts': '45,4', 'X-VYR-String-Mark': " + mark,
       {400, "Invalid IPC call"}},
      {"a pair cut between two pieces", "record_event", text + " + 'a\\u{1F600}'",
       "'Content-Type': 'application/json', 'X-VYR-Body-Parts': '45,2,1', 'X-VYR-String-Mark': " + mark,
       {400, "Invalid IPC call"}},
      {"a string that is not UTF-8", "record_event",
       "new Uint8Array([...new TextEncoder().encode(" + text + "), 0xFF])",
       "'Content-Type': 'application/json', 'X-VYR-Body-Parts': '45,2', 'X-VYR-String-Mark': " + mark,
       {400, "Invalid IPC call"}},
      {"a mark too short", "record_event", "'{\"eventType\":\"m0\"}' + 'abc'",
       "'Content-Type': 'application/json', 'X-VYR-Body-Parts': '18,3', 'X-VYR-String-Mark': 'm'",
       {400, "Invalid IPC call"}},
      {"strings beside bytes", "record_event", text + " + 'abc'",
       "'Content-Type': 'application/octet-stream', 'X-VYR-Body-Parts': '45,3', 'X-VYR-String-Mark': " + mark,
       {400, "Invalid IPC call"}},
      {"another content type", "get_config", "'{}'", "'Content-Type': 'text/plain'", {400, "Invalid IPC call"}},
      {"no command name", "", "'{}'", "'Content-Type': 'application/json'", {400, "Invalid IPC call"}},
      {"no JSON text", "get_config", "''", "'Content-Type': 'application/json'", {400, "Invalid IPC call"}},
      // And the same pieces, whole, are taken.
      {"the pieces whole", "record_event", text + " + 'a\\u{1F600}'",
       "'Content-Type': 'application/json', 'X-VYR-Body-Parts': '45,3', 'X-VYR-String-Mark': " + mark,
       {200, {{"data", nullptr}, {"eventType", "a\U0001F600"}}}},
  };
  for (const auto& c : cases) {
    const std::string url = std::string("vyr://localhost/__ipc") + (*c.path.c_str() ? "/" + c.path : "");
    const std::string script = "const r = await fetch('" + url + "', {method: 'POST', body: " + c.body +
                               ", headers: {'X-VYR-Invoke-Key': '" + w.invoke_key + "', " + c.headers +
                               "}}); return [r.status, await r.json()];";
    EXPECT_EQ(json::parse(w.js(script.c_str())), c.expected) << c.label;
  }
  EXPECT_EQ(w.js("return (await fetch('vyr://localhost/__ipc/get_config')).status;"), "405");
}

// A page of another origin in the same web context reaches the scheme, and is refused with one
// warning before anything of its call is read.
TEST(ShellWindow, ACallFromAnotherOriginIsRefusedWithOneWarning) {
  World& w = world();
  ASSERT_TRUE(w.loaded);
  WebKitWebView* other = WEBKIT_WEB_VIEW(webkit_web_view_new_with_context(webkit_web_view_get_context(w.shell->view())));
  g_object_ref_sink(other);
  webkit_web_view_load_html(other, "<html><body>other</body></html>", "http://127.0.0.1:9/");
  ASSERT_TRUE(pump_until([&] { return !webkit_web_view_is_loading(other); }));
  LogFile capture;
  const std::string script =
      "const key = '" + w.invoke_key + "'; const url = 'vyr://localhost/__ipc/update_config';"
      "const body = JSON.stringify({updates: {sandbox_enabled: false}});"
      // A plain request, sent at once, and one with the key's header, which asks first.
      "const plain = await fetch(url, {method: 'POST', mode: 'no-cors', body}).then(r => r.type, e => 'failed');"
      "const keyed = await fetch(url, {method: 'POST', body, headers: {'Content-Type': 'application/json',"
      "  'X-VYR-Invoke-Key': key}}).then(r => r.status, e => 'failed');"
      "return [plain, keyed];";
  EXPECT_EQ(run_js(other, script.c_str(), World::kAnswerLimit), R"(["opaque","failed"])");
  const std::string log = capture.take();
  EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 2) << log;
  std::size_t warnings = 0;
  for (std::size_t at = 0; (at = log.find(" WARN vyr_desktop::ipc: IPC call refused: the request came from another origin\n", at)) != std::string::npos; ++at) ++warnings;
  EXPECT_EQ(warnings, 2u) << log;
  EXPECT_EQ(w.js("return await window.__VYR_IPC__.invoke('get_config').then(c => c.sandbox_enabled);"), "true");
  gtk_widget_destroy(GTK_WIDGET(other));
  g_object_unref(other);
}

TEST(ShellWindow, ACallSettledWithNoAnswerStaysPending) {
  World& w = world();
  ASSERT_TRUE(w.loaded);
  LogFile capture;
  // The get_config round trip starts after the unanswered call was settled and comes back through
  // the same channel, so an automatic reply to the first would have arrived before it.
  EXPECT_EQ(w.js("let state = 'pending';"
                 "window.__VYR_IPC__.invoke('install_update').then(v => { state = 'resolved ' + v; },"
                 "                                                  e => { state = 'rejected ' + e; });"
                 "await window.__VYR_IPC__.invoke('get_config');"
                 "await null;"
                 "return state;"),
            "\"pending\"");
  EXPECT_EQ(capture.take().find("ERROR"), std::string::npos);
}

TEST(ShellWindow, ResizingBelowTheMinimumStopsAtIt) {
  World& w = world();
  ASSERT_TRUE(w.loaded);
  GtkWindow* window = GTK_WINDOW(gtk_widget_get_toplevel(GTK_WIDGET(w.shell->view())));
  int width = 0;
  int height = 0;
  gtk_window_get_size(window, &width, &height);
  EXPECT_EQ(width, 1400);
  EXPECT_EQ(height, 900);
  gtk_window_resize(window, 800, 500);
  pump_until([&] {
    gtk_window_get_size(window, &width, &height);
    return width < 1400;
  }, 3s);
  GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(window));
  EXPECT_EQ(gdk_window_get_width(gdk), 900);
  EXPECT_EQ(gdk_window_get_height(gdk), 600);
}

TEST(ShellWindow, ACrashedPageProcessIsReloadedAndAnswersAgain) {
  World& w = world();
  ASSERT_TRUE(w.loaded);
  w.js("window.__before = true;");
  LogFile capture;
  const pid_t page_process = web_process_of(getpid());
  ASSERT_GT(page_process, 0);
  ASSERT_EQ(kill(page_process, SIGKILL), 0);
  ASSERT_TRUE(pump_until([&] {
    return w.js("return window.__before === undefined && document.body.innerText.includes('Capabilities (');") ==
           "true";
  }));
  EXPECT_NE(capture.take().find(" ERROR vyr_desktop::shell: The page's process ended; reloading the page"),
            std::string::npos);
  EXPECT_EQ(w.js("return await window.__VYR_IPC__.invoke('get_config').then(c => c.sandbox_enabled);"), "true");
}

TEST(ShellWindowDeathTest, RestartExecutesTheProgramFileWithNoInheritedDescriptors) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        World& w = world();
        if (!w.loaded) std::_Exit(1);
        std::thread([&] { w.shell->app()->restart(); }).join();  // from a worker, as a command would
        pump_until([] { return false; }, 20s);
        std::_Exit(2);
      },
      testing::ExitedWithCode(42), "restarted with fds: 0 1 (10 )?2 3 \n");
}

TEST(ShellWindow, GLibRecordsGoToTheLoggerWithoutDebug) {
  ASSERT_TRUE(world().loaded);
  LogFile capture;
  g_log("Gdk", G_LOG_LEVEL_WARNING, "a warning from %s", "GDK");
  g_log("Gdk", G_LOG_LEVEL_DEBUG, "a debug record");
  g_log("WebKit", G_LOG_LEVEL_MESSAGE, "a message");
  const std::string log = capture.take();
  EXPECT_NE(log.find("  WARN Gdk: a warning from GDK\n"), std::string::npos) << log;
  EXPECT_NE(log.find("  INFO WebKit: a message\n"), std::string::npos) << log;
  EXPECT_EQ(log.find("debug"), std::string::npos) << log;
}

}  // namespace
}  // namespace vyr
