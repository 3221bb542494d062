// The page's calls over the program's scheme in the real window: what the gate refuses before any
// command runs, and from whom.
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <string>

#include "tests/window/shell_world.h"
#include "window/page_calls.h"

namespace vyr {
namespace {

using namespace test;

// Every call takes the scheme: the page is offered no script-message handler, whose values WebKit
// may drop while a call is still running.
TEST(ShellWindow, NoScriptMessageHandlerIsOffered) {
  World& w = world();
  ASSERT_TRUE(w.loaded);
  EXPECT_EQ(w.js("const h = window.webkit && window.webkit.messageHandlers; return h && h.vyrIpc ? 'offered' : 'none';"),
            "\"none\"");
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
      // One byte over the bound: the echo would answer it, were it run.
      {key + World::post_call("record_event", "'{\"eventType\":\"' + 'x'.repeat(" + bound + " - 15) + '\"}'"),
       json{400, "invalid args `eventType` for command `record_event`: the IPC payload is not valid JSON"}},
      {key + World::post_call("record_event", "new Uint8Array(" + bound + " + 1)", "application/octet-stream"),
       json{400, "invalid args `eventType` for command `record_event`: command record_event expected a value for key "
                 "eventType but the IPC call used a bytes payload"}},
      {key + World::post_call("get_config", "new Uint8Array(" + bound + " + 1)", "application/octet-stream"),
       json{400, "Invalid IPC call"}},
      // Parts whose sum passes the largest size (it must not wrap round to a small one): refused unread.
      {key + World::post_call("record_event", "'{\"eventType\":\"m0\"}'", "application/json",
                              "'X-VYR-Body-Parts': '18,18446744073709551615', "
                              "'X-VYR-String-Mark': 'vyr-string-0123456789abcdef-', "),
       json{400, "invalid args `eventType` for command `record_event`: the IPC payload is not valid JSON"}},
      // Through the bridge, whose long string's length alone passes the bound: refused unread.
      {"return [400, await window.__VYR_IPC__.invoke('record_event', {eventType: 'x'.repeat(" + bound +
           ")}).catch(e => e)];",
       json{400, "invalid args `eventType` for command `record_event`: the IPC payload is not valid JSON"}},
      // A string of three-byte characters within the bound in UTF-16 units but past it in bytes: refused
      // as it is read, before write_file (which this desktop lacks, so that running it would answer
      // "Command write_file not found") is asked.
      {"return [400, await window.__VYR_IPC__.invoke('write_file', {workspaceId: 'w', filePath: 'f.txt', "
       "content: '\u20ac'.repeat(" + bound + " / 2)}).catch(e => e)];",
       json{400, "invalid args `workspaceId` for command `write_file`: the IPC payload is not valid JSON"}},
  };
  for (const auto& c : cases) {
    LogFile capture;
    EXPECT_EQ(json::parse(w.js(c.script.c_str())), c.expected) << c.script.substr(0, 200);
    const std::string log = capture.take();
    const bool key_refused = c.expected[1] == "Invalid IPC invoke key";
    EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), key_refused ? 1 : 0) << log;
    if (key_refused) {
      EXPECT_NE(log.find(" ERROR vyr_desktop::ipc: IPC call refused"), std::string::npos) << log;
    }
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

// Every call's request is released once answered, whatever the answer: the count of requests held
// comes back to where it was (calls settled with no answer stay held) after many calls at once.
TEST(ShellWindow, AnsweredCallsReleaseTheirRequests) {
  World& w = world();
  ASSERT_TRUE(w.loaded);
  const std::size_t before = window::held_request_count();
  const std::string script =
      "const key = '" + w.invoke_key + "'; const calls = [];"
      "const post = (name, body, k) => fetch('vyr://localhost/__ipc/' + name, {method: 'POST', body,"
      "  headers: {'Content-Type': 'application/json', 'X-VYR-Invoke-Key': k}}).then(r => r.status);"
      "for (let i = 0; i < 60; i++) {"
      "  calls.push(window.__VYR_IPC__.invoke('get_config').then(() => 200));"                      // answered
      "  calls.push(window.__VYR_IPC__.invoke('record_event', {}).catch(() => 400));"               // refused by its arguments
      "  calls.push(window.__VYR_IPC__.invoke('record_event', {eventType: 'x'.repeat(70000)}).then(() => 200));"
      "  calls.push(post('get_config', '{}', 'ab'.repeat(32)));"                                   // a wrong key
      "  calls.push(post('get_config', '', key));"                                                 // malformed
      "}"
      "const statuses = await Promise.all(calls);"
      "return [statuses.length, statuses.filter(s => s === 200).length];";
  LogFile quiet;  // the wrong keys' ERROR lines
  EXPECT_EQ(w.js(script.c_str()), "[300,120]");
  EXPECT_TRUE(pump_until([&] { return window::held_request_count() == before; }, 20s))
      << window::held_request_count() - before << " requests still held";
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

}  // namespace
}  // namespace vyr
