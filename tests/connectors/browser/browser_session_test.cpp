// The browser commands through the dispatcher, against the fake bridge (tests/support/fake_bridge.h)
// placed where the lookup finds it: the exact request bytes, the reply reader's edge cases, the
// session's reuse and the mends (a failed exchange ends the bridge; every exchange has a deadline).
#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>
#include <string>
#include <thread>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/base64.h"
#include "connectors/browser/browser_commands.h"
#include "tests/support/fake_bridge.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_desktop.h"

namespace vyr {

namespace {

using nlohmann::json;
using std::string;
using namespace std::chrono_literals;

std::size_t open_fd_count() {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

// True once pid names no process at all (reaped; a zombie still counts as there). Waits up to 60 s.
bool gone_within(pid_t pid, std::chrono::seconds limit = 60s) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    if (::kill(pid, 0) != 0 && errno == ESRCH) return true;
    std::this_thread::sleep_for(20ms);
  }
  return false;
}

// True once pid, a child of ours, has ended and waits to be reaped: every thread of it gone, so
// its descriptors are closed. (The main thread of a Node process shows state Z in /proc while its
// other threads are still ending, and waitpid does not report it yet.) Reaps nothing. Waits up to
// 60 s.
bool ended_within(pid_t pid) {
  const auto until = std::chrono::steady_clock::now() + 60s;
  while (std::chrono::steady_clock::now() < until) {
    siginfo_t info{};
    if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid) {
      return true;
    }
    std::this_thread::sleep_for(20ms);
  }
  return false;
}

// The fake bridge in a folder of its own and a desktop whose lookup starts there.
struct FakeDesktop : test::FakeBridge {
  // The default deadline is the program's own: a bridge started on a busy machine may be slow.
  explicit FakeDesktop(const string& mode = "", std::chrono::milliseconds timeout = BrowserOptions{}.exchange_timeout,
                       std::size_t max_line = browser::kMaxReplyLine)
      : FakeBridge(mode),
        options{.executable_dir = path(), .exchange_timeout = timeout, .max_reply_line = max_line},
        desktop(make_app_state(path() / "workspaces", AppConfig{}, AiBrainConfig{}),
                [this](CommandRegistry& r) { register_browser_commands(r, options); }, 16) {}
  // Drops the desktop's bridge record first, so that the fake sees the end of its input.
  ~FakeDesktop() { desktop.started.state.browser->lock()->reset(); }
  Answer call(std::string_view name, json payload) { return desktop.call(name, std::move(payload)); }
  json ok(std::string_view name, json payload) {
    Answer a = call(name, std::move(payload));
    EXPECT_TRUE(a.ok) << name << ": " << a.text.substr(0, 300);
    return a.ok ? json::parse(a.text) : json();
  }
  // A navigate whose goto reply is these bytes, written in pieces.
  Answer navigate_raw(const std::vector<string>& pieces, bool then_exit = false) {
    string url = then_exit ? "rawexit:" : "raw:";
    for (std::size_t i = 0; i < pieces.size(); ++i) url += (i ? "," : "") + base64_encode(pieces[i]);
    return call("browser_navigate", {{"url", url}});
  }

  BrowserOptions options;
  test::TestDesktop desktop;
};

TEST(BrowserCommands, WriteTheExactRequestLines) {
  FakeDesktop d;
  d.ok("browser_navigate", {{"url", " x "}});
  d.ok("browser_type", {{"url", "u"}, {"selector", "#q"}, {"text", "a\"b\nc"}});
  d.ok("browser_screenshot", {{"url", "u"}});
  d.ok("browser_screenshot", {{"url", "u"}, {"fullPage", nullptr}});
  d.ok("browser_screenshot", {{"url", "u"}, {"fullPage", true}});
  d.ok("browser_extract_content", {{"url", "u"}});
  d.ok("browser_extract_content", {{"url", "u"}, {"selectors", json::array()}});
  d.ok("browser_extract_content", {{"url", "u"}, {"selectors", {"a", "b"}}});
  d.ok("browser_extract_content", {{"url", "u"}, {"selectors", {""}}});
  d.ok("browser_extract_content", {{"url", "u"}, {"selectors", nullptr}});
  d.ok("browser_click", {{"url", "u"}, {"selector", "#b"}});
  const string launch = "{\"command\":\"launch\"}\n";
  const string go = launch + "{\"command\":\"goto\",\"url\":\"u\"}\n";
  const string def = go + "{\"command\":\"evaluate\",\"text\":\"document.body?.innerText?.slice(0, 5000) ?? ''\"}\n";
  const string sel = "Array.from(document.querySelectorAll('%')).map(el => el.innerText).join('\\\\n')";
  auto selector_line = [&](const string& s) {
    string script = sel;
    script.replace(script.find('%'), 1, s);
    return go + "{\"command\":\"evaluate\",\"text\":\"" + script + "\"}\n";
  };
  EXPECT_EQ(d.requests(),
            launch + "{\"command\":\"goto\",\"url\":\" x \"}\n" +
                go + "{\"command\":\"fill\",\"selector\":\"#q\",\"text\":\"a\\\"b\\nc\"}\n" +
                go + "{\"command\":\"screenshot\",\"fullPage\":false}\n" +
                go + "{\"command\":\"screenshot\",\"fullPage\":false}\n" +
                go + "{\"command\":\"screenshot\",\"fullPage\":true}\n" + def + def + selector_line("a") +
                selector_line("") + def + go + "{\"command\":\"click\",\"selector\":\"#b\"}\n");
  EXPECT_EQ(d.pids().size(), 1u);  // one bridge for all
}

TEST(BrowserCommands, AnswerTheLastReplyWithAllSixKeys) {
  FakeDesktop d;
  const json nav = d.ok("browser_navigate", {{"url", "u"}});
  const string pid = std::to_string(d.pids().at(0));
  // navigate answers the goto reply, the others their own last one.
  EXPECT_EQ(nav.dump(), json::parse(R"({"body_preview":"{\"command\":\"goto\",\"url\":\"u\"}","error":null,)"
                                     R"("screenshot_base64":null,"success":true,"title":")" + pid + R"(","url":"u"})").dump());
  Answer click = d.call("browser_click", {{"url", "u"}, {"selector", "#b"}});
  EXPECT_EQ(click.text, R"({"success":true,"title":")" + pid +
                            R"(","url":null,"body_preview":"{\"command\":\"click\",\"selector\":\"#b\"}","screenshot_base64":null,"error":null})");
}

TEST(BrowserCommands, ArgumentErrorsComeFirstAndReachNoBridge) {
  FakeDesktop d;
  struct Case {
    const char* command;
    json payload;
    string error;
  };
  const Case cases[] = {
      {"browser_click", {{"url", "u"}},
       "invalid args `selector` for command `browser_click`: command browser_click missing required key selector"},
      {"browser_type", {{"url", 5}}, "invalid args `url` for command `browser_type`: invalid type: integer `5`, expected a string"},
      {"browser_screenshot", {{"url", "u"}, {"fullPage", "true"}},
       "invalid args `fullPage` for command `browser_screenshot`: invalid type: string \"true\", expected a boolean"},
      {"browser_extract_content", {{"url", "u"}, {"selectors", {"a", 1}}},
       "invalid args `selectors` for command `browser_extract_content`: invalid type: integer `1`, expected a string"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(d.call(c.command, c.payload), Answer::rejected(c.error)) << c.command;
  }
  EXPECT_EQ(d.requests(), "");
  EXPECT_TRUE(d.pids().empty());
}

TEST(BridgeReader, ReadsLinesInPiecesOfAnyLength) {
  FakeDesktop d;
  const string long_title(20 << 10, 'x');
  struct Case {
    std::vector<string> pieces;
    std::optional<string> title;
  };
  const Case cases[] = {
      {{" {\"success\":true,\"x\":1,\"x\":2} \r\n"}, std::nullopt},
      {{"{\"success\":true,\"title\":\"" + long_title + "\"}\n"}, long_title},
      {{"{\"succ", "ess\":true,\"tit", "le\":\"abc\"}\n"}, "abc"},  // three delayed pieces
      {{"{\"success\":true,\"title\":\"\xE2\x82", "\xAC\"}\n"}, "\xE2\x82\xAC"},  // a euro sign split in two
      {{"{\"success\":true,\"title\":null}\n"}, std::nullopt},
  };
  for (const Case& c : cases) {
    const json reply = d.ok("browser_navigate", {{"url", ""}});  // warm: the same bridge serves all
    (void)reply;
    Answer a = d.navigate_raw(c.pieces);
    ASSERT_TRUE(a.ok) << c.pieces[0].substr(0, 60) << ": " << a.text.substr(0, 200);
    const json j = json::parse(a.text);
    EXPECT_TRUE(j["success"].get<bool>());
    EXPECT_EQ(j["title"].is_null() ? std::nullopt : std::optional<string>(j["title"]), c.title);
  }
  EXPECT_EQ(d.pids().size(), 1u);

  // 16 MiB in one line is read in one pass, not rescanned per piece.
  const auto start = std::chrono::steady_clock::now();
  const json big = d.ok("browser_navigate", {{"url", "big:16777216"}});
  EXPECT_EQ(big["title"].get_ref<const string&>().size(), 16u << 20);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 20s);  // far less on any machine; a quadratic reader takes minutes

  // The last line may end without LF when the bridge exits.
  Answer last = d.navigate_raw({"{\"success\":true,\"title\":\"end\"}"}, true);
  EXPECT_EQ(json::parse(last.text)["title"], "end");
}

TEST(BridgeReader, RefusesIllFormedUtf8AndEndsTheBridge) {
  FakeDesktop d;
  const std::vector<string> bad[] = {{"\xFF\xFE\n"}, {"{\"success\":true,\"title\":\"\xED\xA0\x80\"}\n"}};
  for (const auto& pieces : bad) {
    EXPECT_EQ(d.navigate_raw(pieces), Answer::rejected("Read error: stream did not contain valid UTF-8"));
  }
  EXPECT_EQ(d.pids().size(), 2u);  // each failure ended its bridge
  for (pid_t pid : d.pids()) EXPECT_TRUE(gone_within(pid)) << pid;
}

TEST(BridgeReader, RefusedReplyLineIsTheTrimmedLine) {
  FakeDesktop d;
  EXPECT_EQ(d.navigate_raw({"\xEF\xBB\xBF{\"success\":true}\xC2\xA0\r\n"}),
            Answer::rejected("Parse error: \xEF\xBB\xBF{\"success\":true}"));
}

TEST(BridgeReader, ALineOverTheBoundEndsTheBridge) {
  FakeDesktop d("", BrowserOptions{}.exchange_timeout, 1 << 20);
  EXPECT_EQ(d.call("browser_navigate", {{"url", "big:2000000"}}), Answer::rejected("Read error: reply line too long"));
  ASSERT_EQ(d.pids().size(), 1u);
  EXPECT_TRUE(gone_within(d.pids()[0]));
}

TEST(BridgeEarlyEnd, ABridgeThatEndsBeforeAnsweringGivesAnEmptyParseError) {
  {
    FakeDesktop d("exit-on-launch");
    EXPECT_EQ(d.call("browser_navigate", {{"url", "u"}}), Answer::rejected("Parse error: "));
  }
  {
    FakeDesktop d("throw-at-load");
    const Answer a = d.call("browser_navigate", {{"url", "u"}});
    EXPECT_FALSE(a.ok);
    EXPECT_TRUE(a.text == "Parse error: " || a.text == "Write error: Broken pipe") << a.text;
  }
  {
    FakeDesktop d;
    EXPECT_EQ(d.call("browser_navigate", {{"url", "exit"}}), Answer::rejected("Parse error: "));
  }
}

// A reply that did not parse leaves the real one in the pipe: the bridge is ended, so the next
// command gets a new one and its own reply, never the stale line.
TEST(BridgeMends, AFailedExchangeEndsTheBridge) {
  FakeDesktop d;
  // Once round, so that what the program keeps for good (the reaper's own pipe) is counted before.
  EXPECT_EQ(d.call("browser_navigate", {{"url", "stale"}}), Answer::rejected("Parse error: oops"));
  d.ok("browser_navigate", {{"url", "warm"}});
  ASSERT_TRUE(gone_within(d.pids().at(0)));
  const std::size_t fds = open_fd_count();
  EXPECT_EQ(d.call("browser_navigate", {{"url", "stale"}}), Answer::rejected("Parse error: oops"));
  const json next = d.ok("browser_navigate", {{"url", "fresh"}});
  const auto pids = d.pids();
  ASSERT_EQ(pids.size(), 3u);
  EXPECT_EQ(next["title"], std::to_string(pids[2]));
  EXPECT_EQ(next["url"], "fresh");
  EXPECT_TRUE(gone_within(pids[1]));
  EXPECT_EQ(open_fd_count(), fds);
}

TEST(BridgeMends, EveryExchangeHasADeadline) {
  struct Case {
    string mode;
    const char* command;
    json payload;
    string error;
  };
  const Case cases[] = {
      {"", "browser_navigate", {{"url", "silent"}}, "Read error: timed out"},
      {"", "browser_type", {{"url", "stop-reading"}, {"selector", "#q"}, {"text", string(1 << 20, 'a')}},
       "Write error: timed out"},
      {"stubborn", "browser_navigate", {{"url", "silent"}}, "Read error: timed out"},  // ignores EOF and SIGTERM
  };
  for (const Case& c : cases) {
    FakeDesktop d(c.mode, 3s);
    // Started and answering first at the default deadline, however long Node takes to start here.
    BrowserOptions patient = d.options;
    patient.exchange_timeout = BrowserOptions{}.exchange_timeout;
    const Shared<BrowserSlot>& slot = d.desktop.started.state.browser;
    ASSERT_TRUE(navigate_page(slot, "u", patient).ok());
    EXPECT_EQ(d.call(c.command, c.payload), Answer::rejected(c.error)) << c.mode << " " << c.command;
    const auto first = d.pids();
    ASSERT_EQ(first.size(), 1u);
    EXPECT_TRUE(gone_within(first[0])) << c.mode << " " << c.command;
    ::setenv("FAKE_BRIDGE_MODE", "", 1);  // the next bridge ends with its input
    EXPECT_TRUE(navigate_page(slot, "u", patient).ok());
    EXPECT_EQ(d.pids().size(), 2u);  // a new bridge
  }
}

TEST(BrowserSession, ConcurrentCommandsShareOneBridgeInTurn) {
  FakeDesktop d;
  std::vector<std::future<Answer>> calls;
  for (int i = 0; i < 8; ++i) {
    calls.push_back(std::async(std::launch::async, [&d, i] {
      return d.call("browser_navigate", {{"url", "u" + std::to_string(i)}});
    }));
  }
  for (auto& c : calls) EXPECT_TRUE(c.get().ok);
  ASSERT_EQ(d.pids().size(), 1u);
  // Each series is whole: launch, then its own goto.
  std::istringstream log(d.requests());
  string line;
  for (int i = 0; i < 8; ++i) {
    ASSERT_TRUE(std::getline(log, line));
    EXPECT_EQ(line, "{\"command\":\"launch\"}");
    ASSERT_TRUE(std::getline(log, line));
    EXPECT_TRUE(line.starts_with("{\"command\":\"goto\",\"url\":\"u")) << line;
  }
}

TEST(BrowserSession, ABridgeThatEndedIsReplacedAndItsRecordClosed) {
  FakeDesktop d;
  const std::size_t fds = open_fd_count();
  const json nav = d.ok("browser_navigate", {{"url", "exit-after"}});  // answered in full, then gone
  EXPECT_EQ(nav["url"], "exit-after");
  ASSERT_EQ(d.pids().size(), 1u);
  ASSERT_TRUE(ended_within(d.pids()[0]));
  d.ok("browser_navigate", {{"url", "u"}});
  ASSERT_EQ(d.pids().size(), 2u);
  EXPECT_TRUE(gone_within(d.pids()[0]));  // reaped when it was found ended
  // The old record's pipes are closed; the new record holds two.
  EXPECT_EQ(open_fd_count(), fds + 2);
}

TEST(BrowserSession, AFailedLaunchOrGotoStillSendsTheLastRequest) {
  {
    FakeDesktop d("launch-fails");
    const json click = d.ok("browser_click", {{"url", "u"}, {"selector", "#b"}});
    EXPECT_EQ(click["success"], true);
    EXPECT_EQ(click["body_preview"], "{\"command\":\"click\",\"selector\":\"#b\"}");
  }
  // After a failed goto the bridge answers the page command with the goto's error.
  FakeDesktop d;
  const string failed =
      R"({"success":false,"title":null,"url":null,"body_preview":null,"screenshot_base64":null,"error":"goto failed"})";
  EXPECT_EQ(d.call("browser_click", {{"url", "fail"}, {"selector", "#b"}}).text, failed);
  EXPECT_TRUE(d.requests().ends_with("{\"command\":\"goto\",\"url\":\"fail\"}\n{\"command\":\"click\",\"selector\":\"#b\"}\n"))
      << d.requests();
  EXPECT_EQ(d.call("browser_navigate", {{"url", "fail"}}).text, failed);
}

// The script is looked for beside the executable only, never in the current folder: neither when
// it is missing there nor when the executable's folder cannot be found (no /proc).
TEST(BridgeLookup, OnlyTheExecutablesFolderIsSearched) {
  test::TempDir cwd;
  FakeDesktop d;
  test::FakeBridge beside;  // the executable's folder, without its script until the end
  const string script = (beside.sidecar() / "playwright-bridge.js").string();
  std::filesystem::remove(script);
  struct Case {
    const char* name;
    std::filesystem::path folder;
    string error;
  };
  const Case cases[] = {
      {"a folder without the script", beside.path(), "Playwright bridge script not found: " + script},
      {"no folder known", std::filesystem::path(),
       "Playwright bridge script not found: ./playwright-sidecar/playwright-bridge.js"},
  };
  // A script in the current folder writes a marker if anyone runs it.
  test::write_file(cwd.path() / "playwright-sidecar" / "playwright-bridge.js",
                   "require('fs').writeFileSync('" + (cwd.path() / "marker").string() + "', 'ran');\n");
  const auto old_cwd = std::filesystem::current_path();
  std::filesystem::current_path(cwd.path());
  for (const Case& c : cases) {
    BrowserOptions options = d.options;
    options.executable_dir = c.folder;
    test::TestDesktop desktop(make_app_state(d.path() / "w", AppConfig{}, AiBrainConfig{}),
                              [&](CommandRegistry& r) { register_browser_commands(r, options); }, 4);
    EXPECT_EQ(desktop.call("browser_navigate", {{"url", "u"}}), Answer::rejected(c.error)) << c.name;
  }
  std::filesystem::current_path(old_cwd);
  EXPECT_FALSE(std::filesystem::exists(cwd.path() / "marker"));

  // Once the script is there, the next command starts it.
  d.options.executable_dir = beside.path();
  test::TestDesktop desktop(make_app_state(d.path() / "w", AppConfig{}, AiBrainConfig{}),
                            [&](CommandRegistry& r) { register_browser_commands(r, d.options); }, 4);
  EXPECT_EQ(desktop.call("browser_navigate", {{"url", "u"}}), Answer::rejected("Playwright bridge script not found: " + script));
  beside.place();
  EXPECT_TRUE(desktop.call("browser_navigate", {{"url", "u"}}).ok);
}

TEST(BridgeLookup, NodeMissingFromThePathFailsTheSpawn) {
  FakeDesktop d;
  test::TempDir empty;
  test::ScopedEnv path("PATH", empty.path().string());
  EXPECT_EQ(d.call("browser_navigate", {{"url", "u"}}),
            Answer::rejected("Failed to spawn Playwright sidecar: No such file or directory"));
}

}  // namespace
}  // namespace vyr
