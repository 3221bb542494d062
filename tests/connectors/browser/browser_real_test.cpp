// The real bridge (playwright-sidecar/ beside the test program, found by the default lookup) driving
// Debian's chromium against pages this test serves on 127.0.0.1.
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/base64.h"
#include "base/io.h"
#include "connectors/browser/browser_commands.h"
#include "tests/support/http_server.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_desktop.h"

namespace vyr {
namespace {

using nlohmann::json;
using std::string;
using namespace std::chrono_literals;

// Every process this test starts carries this variable, so none can be missed when counting them.
const string kMarker = "VYR_BROWSER_TEST_RUN=" + std::to_string(::getpid());

bool mark_environment() {
  return ::setenv("VYR_BROWSER_TEST_RUN", std::to_string(::getpid()).c_str(), 1) == 0;
}

// The processes other than this one whose environment holds kMarker.
int marked_processes() {
  int n = 0;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
    const string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != string::npos || name == std::to_string(::getpid())) continue;
    std::ifstream in(entry.path() / "environ", std::ios::binary);
    string env((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (env.find(string(1, '\0') + kMarker + string(1, '\0')) != string::npos || env.starts_with(kMarker + '\0')) ++n;
  }
  return n;
}

struct RealDesktop : test::TempDir {
  explicit RealDesktop(BrowserOptions options = {})
      : marked(mark_environment()),
        desktop(make_app_state(path() / "workspaces", AppConfig{}, AiBrainConfig{}),
                [options](CommandRegistry& r) { register_browser_commands(r, options); }, 8) {}

  void serve(const string& html) {
    server.set_default(test::Reply::full(200, html, {{"Content-Type", "text/html; charset=utf-8"}}));
  }
  json ok(std::string_view name, json payload) {
    Answer a = desktop.call(name, std::move(payload));
    EXPECT_TRUE(a.ok) << name << ": " << a.text.substr(0, 300);
    return a.ok ? json::parse(a.text) : json();
  }

  bool marked;
  test::HttpServer server;
  test::TestDesktop desktop;
};

const string kPage = R"(<!doctype html><html><head><title>Page P</title></head><body>
<p>Hello page</p>
<p class="x">alpha</p><p class="x">beta</p><p id="a:b">two</p><p data-x="it's">one</p>
<button id="b" onclick="document.title='clicked'">b</button>
<input id="q" oninput="document.title=this.value">
</body></html>)";

TEST(RealBridge, NavigatesClicksTypesAndExtracts) {
  RealDesktop d;
  d.serve(kPage);
  const string url = d.server.url("/p");
  const json nav = d.ok("browser_navigate", {{"url", url}});
  EXPECT_EQ(nav["success"], true);
  EXPECT_EQ(nav["title"], "Page P");
  EXPECT_EQ(nav["url"], url);
  EXPECT_TRUE(nav["body_preview"].get<string>().starts_with("Hello page")) << nav["body_preview"];

  EXPECT_EQ(d.ok("browser_click", {{"url", url}, {"selector", "#b"}})["title"], "clicked");
  EXPECT_EQ(d.ok("browser_type", {{"url", url}, {"selector", "#q"}, {"text", "h\xC3\xA9llo"}})["title"], "h\xC3\xA9llo");

  const std::pair<string, string> extracts[] = {{".x", "alpha\nbeta"}, {"#a\\:b", "two"}, {"[data-x=\"it's\"]", "one"}};
  for (const auto& [selector, text] : extracts) {
    const json e = d.ok("browser_extract_content", {{"url", url}, {"selectors", {selector}}});
    EXPECT_EQ(e["body_preview"], text) << selector;
  }

  // The preview is cut at 5000 UTF-16 units, inside the emoji: the bridge keeps the reply well-formed.
  d.serve("<body>" + string(4999, 'a') + "\xF0\x9F\x98\x80</body>");
  const json cut = d.ok("browser_navigate", {{"url", d.server.url("/emoji")}});
  EXPECT_EQ(cut["success"], true);
  EXPECT_TRUE(cut["body_preview"].get<string>().starts_with(string(4999, 'a')));
}

// Width and height from a PNG's IHDR chunk.
std::pair<std::uint32_t, std::uint32_t> png_size(const string& base64) {
  string error;
  auto png = base64_decode_strict(base64, &error);
  EXPECT_TRUE(png.has_value());
  if (!png || png->size() < 24 || png->compare(0, 8, "\x89PNG\r\n\x1a\n") != 0 || png->compare(12, 4, "IHDR") != 0) {
    ADD_FAILURE() << "no PNG";
    return {0, 0};
  }
  auto be32 = [&](std::size_t at) {
    std::uint32_t v = 0;
    for (int i = 0; i < 4; ++i) v = (v << 8) | static_cast<unsigned char>((*png)[at + i]);
    return v;
  };
  return {be32(16), be32(20)};
}

TEST(RealBridge, TakesScreenshotsOfTheViewAndTheWholePage) {
  RealDesktop d;
  d.serve("<body style='margin:0'><div style='height:3000px;background:linear-gradient(red,blue)'></div></body>");
  const string url = d.server.url("/tall");
  const json view = d.ok("browser_screenshot", {{"url", url}});
  const string shot = view["screenshot_base64"].get<string>();
  EXPECT_TRUE(shot.starts_with("iVBORw0KGgo"));
  EXPECT_EQ(png_size(shot), (std::pair<std::uint32_t, std::uint32_t>{1280, 720}));
  const json full = d.ok("browser_screenshot", {{"url", url}, {"fullPage", true}});
  EXPECT_GE(png_size(full["screenshot_base64"].get<string>()).second, 3000u);
}

TEST(RealBridge, OpensOnlyHttpHttpsAndAboutBlank) {
  RealDesktop d;
  d.serve(kPage);
  for (const string url : {"file:///etc/hostname", "data:text/html,<p>x</p>", "javascript:alert(1)", "chrome://version"}) {
    const json nav = d.ok("browser_navigate", {{"url", url}});
    EXPECT_EQ(nav["success"], false) << url;
    EXPECT_EQ(nav["error"], "URL not allowed: only http, https and about:blank can be opened") << url;
    const json e = d.ok("browser_extract_content", {{"url", url}});
    EXPECT_EQ(e["success"], false) << url;
    EXPECT_TRUE(e["body_preview"].is_null()) << url;  // never the previous page, nor the file
  }
  const json upper = d.ok("browser_navigate", {{"url", "HTTP://127.0.0.1:" + std::to_string(d.server.port()) + "/"}});
  EXPECT_EQ(upper["success"], true);
  EXPECT_EQ(upper["title"], "Page P");
  EXPECT_EQ(d.ok("browser_navigate", {{"url", "about:blank"}})["success"], true);
}

// A port on 127.0.0.1 that refuses connections for as long as the socket is held: bound, never
// listening.
struct ClosedPort {
  ClosedPort() {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    EXPECT_EQ(::bind(fd.get(), reinterpret_cast<sockaddr*>(&address), size), 0);
    EXPECT_EQ(::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&address), &size), 0);
    url = "http://127.0.0.1:" + std::to_string(ntohs(address.sin_port)) + "/";
  }
  UniqueFd fd{::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)};
  string url;
};

// A page that does not load: the page commands of its series answer the goto's error (never a
// blank page's picture or text), and navigations sent at once after it load.
TEST(RealBridge, APageThatDoesNotLoadFailsItsSeriesAndSpoilsNoLaterOne) {
  RealDesktop d;
  d.serve(kPage);
  const ClosedPort closed;
  const std::pair<const char*, json> series[] = {{"browser_screenshot", {{"url", closed.url}}},
                                                 {"browser_extract_content", {{"url", closed.url}}}};
  for (const auto& [command, payload] : series) {
    const json r = d.ok(command, payload);
    EXPECT_EQ(r["success"], false) << command;
    EXPECT_TRUE(r["error"].is_string() && r["error"].get<string>().starts_with("page.goto: net::ERR_CONNECTION_REFUSED at " + closed.url)) << r;
    EXPECT_TRUE(r["screenshot_base64"].is_null()) << command;
    EXPECT_TRUE(r["body_preview"].is_null()) << command;
  }
  EXPECT_EQ(d.ok("browser_navigate", {{"url", closed.url}})["success"], false);
  std::vector<std::future<Answer>> navigations;
  for (int i = 0; i < 8; ++i) {
    navigations.push_back(std::async(std::launch::async, [&d] {
      return d.desktop.call("browser_navigate", {{"url", d.server.url("/p")}});
    }));
  }
  for (auto& navigation : navigations) {
    const Answer a = navigation.get();
    ASSERT_TRUE(a.ok) << a.text;
    const json nav = json::parse(a.text);
    EXPECT_EQ(nav["success"], true) << nav["error"];
    EXPECT_EQ(nav["title"], "Page P");
  }
}

// A page that never loads: the exchange's deadline passes first, the bridge is ended, and it takes
// its browser with it.
TEST(RealBridge, AStalledPageTimesOutAndTheBridgeAndBrowserEnd) {
  RealDesktop d(BrowserOptions{.exchange_timeout = 2s});
  d.serve(kPage);
  // Warm up at the default deadline: a cold browser start can take longer than 2 s.
  ASSERT_TRUE(navigate_page(d.desktop.started.state.browser, d.server.url("/")).ok());
  d.server.set_default(test::Reply::stall_after());
  EXPECT_EQ(d.desktop.call("browser_navigate", {{"url", d.server.url("/stall")}}),
            Answer::rejected("Read error: timed out"));
  const auto until = std::chrono::steady_clock::now() + 60s;
  int left = -1;
  while (std::chrono::steady_clock::now() < until && (left = marked_processes()) != 0) std::this_thread::sleep_for(50ms);
  EXPECT_EQ(left, 0) << "the bridge or its browser outlived the time-out";
}

}  // namespace
}  // namespace vyr
