// The real window of a development build, whose page comes from the development server's origin:
// that origin, and only that one, may call across origins.
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <string>

#include "tests/window/shell_world.h"

namespace vyr {
namespace {

using namespace test;

constexpr const char* kDevelopmentOrigin = "http://localhost:5173";

World& development_world() {
  static World* w = new World(kDevelopmentOrigin);  // lives as long as the process, as the shell does
  return *w;
}

// The development page's bridge calls across origins (its preflight allowed); a page of any other
// origin, one that begins with the development origin or that it begins with included, is refused
// at its preflight with one warning.
TEST(DevelopmentWindow, OnlyTheDevelopmentOriginItselfMayCall) {
  World& w = development_world();
  ASSERT_TRUE(w.loaded) << w.js("return location.href + ' ' + typeof window.__VYR_IPC__;");
  EXPECT_EQ(w.js("return await window.__VYR_IPC__.invoke('record_event', {eventType: 'x'}).then(a => a.eventType);"),
            "\"x\"");
  const struct {
    std::string origin;
    bool allowed;
  } cases[] = {
      {kDevelopmentOrigin, true},
      {std::string(kDevelopmentOrigin) + "0", false},
      {"http://localhost:517", false},
      {"https://localhost:5173", false},
  };
  const std::string script = "const key = '" + w.invoke_key + "';" +
                             World::post_call("record_event", "'{\"eventType\":\"x\"}'");
  for (const auto& c : cases) {
    WebKitWebView* other =
        WEBKIT_WEB_VIEW(webkit_web_view_new_with_context(webkit_web_view_get_context(w.shell->view())));
    g_object_ref_sink(other);
    webkit_web_view_load_html(other, "<html><body>other</body></html>", (c.origin + "/").c_str());
    ASSERT_TRUE(pump_until([&] { return !webkit_web_view_is_loading(other); }));
    ASSERT_EQ(run_js(other, "return location.origin;", World::kAnswerLimit), json(c.origin).dump());
    LogFile capture;
    const std::string answer = run_js(other, script.c_str(), World::kAnswerLimit);
    const std::string log = capture.take();
    if (c.allowed) {
      EXPECT_EQ(json::parse(answer), (json{200, {{"eventType", "x"}, {"data", nullptr}}})) << c.origin;
      EXPECT_EQ(log, "") << c.origin;
    } else {
      EXPECT_TRUE(answer.starts_with("\"failed: ")) << c.origin << ": " << answer;
      EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 1) << c.origin << ": " << log;
      EXPECT_NE(log.find(" WARN vyr_desktop::ipc: IPC call refused: the request came from another origin\n"),
                std::string::npos)
          << c.origin << ": " << log;
    }
    gtk_widget_destroy(GTK_WIDGET(other));
    g_object_unref(other);
  }
}

}  // namespace
}  // namespace vyr
