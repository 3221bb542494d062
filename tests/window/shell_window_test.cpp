// The real window in this process, under Xvfb: the page loads under its policy with no violation,
// the policy is in force, events reach the page intact, and the minimum size holds.
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <signal.h>
#include <unistd.h>

#include <thread>

#include "tests/window/shell_world.h"

namespace vyr {
namespace {

using namespace test;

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
  // A long text of short strings goes without pieces, as a short one does.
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

// before_restart runs first, then the program file replaces the program.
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
      testing::ExitedWithCode(42), "the end ran before the restart\nrestarted with fds: 0 1 (10 )?2 3 \n");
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
