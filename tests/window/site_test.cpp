// The shell's parts that need no window: the asset server and its policy, the IPC gate in front of
// the real dispatcher, and the application context that feeds them.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <future>
#include <optional>
#include <set>
#include <string>
#include <variant>

#include "app/app_commands.h"
#include "base/base64.h"
#include "desktop/app_context.h"
#include "desktop/shell_settings.h"
#include "window/asset_server.h"
#include "window/bridge_script.h"
#include "window/ipc_gate.h"
#include "tests/support/answer_printer.h"
#include "tests/support/log_capture.h"
#include "tests/support/test_desktop.h"

namespace vyr {
namespace {

using window::AssetResponse;
using window::AssetSite;

// The context is built once per process and kept in a static; each call applies it to a fresh
// ShellConfig and returns the asset site that apply_app_context filled in, so every test starts
// from the same site.
AssetSite site_from_context() {
  static const AppContext context = build_app_context();
  window::ShellConfig config;
  apply_app_context(context, config);
  return config.site;
}

// Exact, case-sensitive match on the name, first one wins; a missing header reads as an empty
// string, which is what the tests compare against.
std::string header(const AssetResponse& r, std::string_view name) {
  for (const auto& [n, v] : r.headers) {
    if (n == name) return v;
  }
  return {};
}

// True when text holds a run of at least n hex digits.
bool has_hex_run(std::string_view text, std::size_t n) {
  // The run resets to zero on any non-hex character: for "ab-cdef" with n = 4 the run reaches 2,
  // drops to 0 at '-', then climbs to 4 on "cdef" and returns true.
  std::size_t run = 0;
  for (char c : text) {
    run = std::isxdigit(static_cast<unsigned char>(c)) ? run + 1 : 0;
    if (run >= n) return true;
  }
  return false;
}

// The nonce attribute of the first <style> tag.
std::string style_nonce(const std::string& html) {
  const std::string open = "<style nonce=\"";
  const std::size_t at = html.find(open);
  if (at == std::string::npos) return "<none>";
  // If the closing quote is missing, end is npos and the length wraps large, so substr returns
  // everything after the opening quote.
  const std::size_t end = html.find('"', at + open.size());
  return html.substr(at + open.size(), end - at - open.size());
}

// The source list of one directive of a policy text.
std::string directive(const std::string& policy, const std::string& name) {
  // The trailing space keeps "script-src" from matching "script-src-elem". With policy "a x; b y
  // z; c w" and name "b", at points to "b y z" and the result is "y z".
  const std::size_t at = policy.find(name + " ");
  if (at == std::string::npos) return {};
  const std::size_t end = policy.find("; ", at);
  // The last directive has no "; " after it, so npos as the length takes the rest of the text.
  return policy.substr(at + name.size() + 1, end == std::string::npos ? end : end - at - name.size() - 1);
}

// The one asset whose path ends in suffix, or none when not exactly one does (the hashed names sort
// in no fixed order).
const ui::EmbeddedAsset* asset_ending_in(const AssetSite& site, std::string_view suffix) {
  // Both zero matches and a second match return nullptr, so callers test a single pointer.
  const ui::EmbeddedAsset* found = nullptr;
  for (const ui::EmbeddedAsset& a : site.assets) {
    if (!a.path.ends_with(suffix)) continue;
    if (found) return nullptr;
    found = &a;
  }
  return found;
}

TEST(AssetServer, LookupFallsBackToThePage) {
  const AssetSite site = site_from_context();
  const ui::EmbeddedAsset* script = asset_ending_in(site, ".js");
  const ui::EmbeddedAsset* style = asset_ending_in(site, ".css");
  const ui::EmbeddedAsset* page = asset_ending_in(site, "/index.html");
  // The asserts below need exactly one of each; a build with two scripts stops the test here.
  ASSERT_TRUE(script && style && page) << "one script, one style sheet, one page";
  const std::string html = "text/html; charset=utf-8";
  const struct {
    std::string path;
    std::string type;
    std::size_t size;
  } cases[] = {
      {"/", html, page->size},
      {"/index.html", html, page->size},
      {"/index", html, page->size},  // the path plus ".html"
      {"/nope", html, page->size},   // unknown: the page routes for itself
      {"/assets/nope.js", html, page->size},
      {std::string(script->path), "text/javascript; charset=utf-8", script->size},
      {std::string(style->path), "text/css; charset=utf-8", style->size},
  };
  for (const auto& c : cases) {
    // Any nonce will do for lookup; the HTML checks below only need the policy header to be
    // present.
    const AssetResponse r = window::serve_asset(site, c.path, "n0nce");
    EXPECT_EQ(r.status, 200) << c.path;
    EXPECT_EQ(r.content_type, c.type) << c.path;
    // HTML bodies are checked by prefix, not by size, because serving writes the nonce into the
    // page, which changes its length.
    if (c.type == html) {
      EXPECT_TRUE(r.body.starts_with("<!doctype html>")) << c.path;
      EXPECT_NE(header(r, "Content-Security-Policy"), "") << c.path;
    } else {
      EXPECT_EQ(r.body.size(), c.size) << c.path;
      EXPECT_TRUE(r.headers.empty()) << c.path << ": only HTML answers carry the policy";
    }
  }
}

TEST(AssetServer, ABrokenAssetAnswers500) {
  const unsigned char junk[] = {0x01, 0x02, 0x03};
  // The only asset is an index whose data is three arbitrary bytes against a declared size of 100,
  // and "/" must resolve to it.
  const ui::EmbeddedAsset broken[] = {{"/index.html", "text/html; charset=utf-8", junk, 100}};
  const AssetResponse r = window::serve_asset({.assets = broken}, "/", "n");
  EXPECT_EQ(r.status, 500);
  // No fallback page is sent: the answer is an empty body with status 500.
  EXPECT_EQ(r.body, "");
}

TEST(ContentSecurityPolicy, ExactTextInOrder) {
  const std::string update = VYR_UPDATE_HOST;
  const std::string expected =
      std::string("default-src 'self'; connect-src 'self' ") + VYR_CLOUD_API_URL + " " + VYR_WEB_APP_URL +
      " https://" + update + " wss://" + update + " " + VYR_GEMINI_API_URL + " " + VYR_GOOGLE_IDENTITY_URL + " " +
      VYR_FIRESTORE_URL + " " + VYR_OPENAI_API_URL + " " + VYR_ANTHROPIC_API_URL + " " + VYR_GROQ_API_URL +
      " http://localhost:11434; img-src 'self' data: https://*." + VYR_MAKER_DOMAIN +
      "; style-src 'self' 'unsafe-inline'; script-src 'self'; base-uri 'self'; form-action 'self'; "
      "frame-src 'self'; frame-ancestors 'none'; object-src 'none'";
  // The comparison is over the exact text, so reordering the directives or their sources breaks
  // it. This base policy holds no nonce and no script hashes; serve_asset adds those per answer.
  EXPECT_EQ(content_security_policy(), expected);
}

TEST(ContentSecurityPolicy, EachHtmlAnswerHasItsOwnNonceInHeaderAndStyleTag) {
  const AssetSite site = site_from_context();
  std::set<std::string> nonces;
  // Two rounds, each with its own nonce; the set's size at the end proves that they differ.
  for (int i = 0; i < 2; ++i) {
    const std::string nonce = window::make_nonce();
    std::string error;
    // value_or("") turns a failed decode into size 0, so the assertion fails instead of
    // dereferencing an empty optional.
    ASSERT_GE(base64_decode_strict(nonce, &error).value_or("").size(), 16u) << nonce;
    nonces.insert(nonce);
    const AssetResponse r = window::serve_asset(site, "/", nonce);
    const std::string policy = header(r, "Content-Security-Policy");
    std::string script_sources = "'self'";
    // The served script-src is 'self', then each of the site's script hashes in site order, then
    // this answer's nonce.
    for (std::string_view hash : site.script_hashes) script_sources += " " + std::string(hash);
    EXPECT_EQ(directive(policy, "script-src"), script_sources + " 'nonce-" + nonce + "'");
    EXPECT_EQ(directive(policy, "style-src"), "'self' 'unsafe-inline' 'nonce-" + nonce + "'");
    EXPECT_EQ(directive(policy, "connect-src"), directive(content_security_policy(), "connect-src"));
    EXPECT_EQ(style_nonce(r.body), nonce);
    // Every placeholder must have been replaced; one left over would mean a style tag carrying the
    // wrong nonce.
    EXPECT_EQ(r.body.find(site.nonce_placeholder), std::string::npos);
  }
  EXPECT_EQ(nonces.size(), 2u);
}

TEST(AppContext, FixedValues) {
  const AppContext c = build_app_context();
  EXPECT_EQ(c.identity.version, (SemVer{3, 0, 0}));
  EXPECT_EQ(c.window.title, "VYR AI Consultant \xE2\x80\x94 Oracle ERP Halden");
  EXPECT_EQ(c.updater.endpoint, std::string("https://") + VYR_UPDATE_HOST + "/{{target}}/{{arch}}/{{current_version}}");
  EXPECT_EQ(c.updater.public_key.size(), 152u);
  std::string error;
  const auto key_file = base64_decode_strict(c.updater.public_key, &error);
  ASSERT_TRUE(key_file) << error;
  EXPECT_TRUE(key_file->starts_with("untrusted comment: minisign public key ")) << *key_file;
  const std::size_t line = key_file->find('\n') + 1;
  // The second line of the decoded file is itself base64; it is decoded again to reach the key.
  const auto key = base64_decode_strict(key_file->substr(line, key_file->find('\n', line) - line), &error);
  ASSERT_TRUE(key) << error;
  // The minisign key layout: a two-byte algorithm tag, an eight-byte key id and a 32-byte Ed25519
  // key.
  EXPECT_EQ(key->size(), 42u);
  EXPECT_TRUE(key->starts_with("Ed"));
  const char* const names[] = {"node", "python", "python3", "bash", "npm", "pip", "git", "docker"};
  // The first eight programs, in this order, each run under its own name and take arguments that
  // are one run of non-space characters.
  for (std::size_t i = 0; i < 8; ++i) {
    EXPECT_EQ(c.spawn_scope.programs[i].name, names[i]);
    EXPECT_EQ(c.spawn_scope.programs[i].command, names[i]);
    EXPECT_EQ(c.spawn_scope.programs[i].argument_validator, R"(\S+)");
  }
  // The icon: opaque at the centre, transparent in the corners.
  EXPECT_EQ(c.icon[(8 * kIconSide + 8) * 4 + 3], 255);
  EXPECT_EQ(c.icon[3], 0);
}

// A builder that always throws, so the death test reaches the failure path.
AppContext throwing_build() { throw std::runtime_error("no version"); }

TEST(AppContextDeathTest, AFailedBuildEndsTheProcessWith101) {
  // The anchored pattern requires the process's error output to be exactly this one line.
  EXPECT_EXIT(build_app_context_on_own_thread(throwing_build), testing::ExitedWithCode(101),
              "^Failed to build the application context: no version\n$");
}

// The gate in front of a real dispatcher with the application's commands and a read_file that must
// never run (its arguments are taken first).
struct Gate {
  // Blocks until the gate or the dispatcher settles the call. The promise and the counter are
  // shared, so a settle callback that runs on a worker thread, or later than expected, still finds
  // them alive.
  Answer call(const std::optional<window::BridgeMessage>& message) {
    auto promise = std::make_shared<std::promise<Answer>>();
    auto answered = std::make_shared<std::atomic<int>>(0);
    window::pass_call(
        message, key, [this](InvokeRequest r) { return desktop.dispatcher->dispatch_command(std::move(r)); }, nullptr,
        nullptr,
        [promise, answered](Answer a) {
          // Only the first answer fills the promise, since a second set_value would throw. The
          // check after get() then reports any extra settle that happened by that point.
          if (answered->fetch_add(1) == 0) promise->set_value(std::move(a));
        });
    Answer answer = promise->get_future().get();
    EXPECT_EQ(answered->load(), 1);
    return answer;
  }

  // A fresh key per Gate; messages built with it pass the key check, and any other key is refused.
  const std::string key = window::new_invoke_key();
  test::TestDesktop desktop{make_app_state("/nonexistent", AppConfig{}, AiBrainConfig{}),
                            [](CommandRegistry& registry) {
                              register_app_commands(registry, "");
                              // Its arguments are named workspaceId first, so the argument checks
                              // in the cases refuse before this body could run.
                              registry.add<"read_file">([](AppState&, std::string, std::string) -> std::string {
                                ADD_FAILURE() << "read_file ran";
                                return "";
                              });
                            },
                            WorkerPool::kDefaultMaxThreads};
};

TEST(IpcGate, ChecksInOrderThenTheDispatcher) {
  Gate gate;
  // The reversed key has the same length and characters in another order, so only a full
  // comparison refuses it.
  const std::string forged = std::string(gate.key.rbegin(), gate.key.rend());
  const std::string bytes = "raw";
  using window::BridgeMessage;
  const auto oversized = [&](std::string cmd, bool is_bytes) {
    // The body is left empty; only the flag marks the message as over the bound.
    return BridgeMessage{.cmd = std::move(cmd), .key = gate.key, .bytes = is_bytes, .oversized = true};
  };
  const struct {
    const char* label;
    std::optional<BridgeMessage> message;
    Answer expected;
  } cases[] = {
      {"no message (a field not a string)", std::nullopt, Answer::rejected("Invalid IPC call")},
      {"forged key", BridgeMessage{"get_config", forged, false, "{}"}, Answer::rejected("Invalid IPC invoke key")},
      {"short key", BridgeMessage{"get_config", gate.key.substr(1), false, "{}"},
       Answer::rejected("Invalid IPC invoke key")},
      {"the key and one more character", BridgeMessage{"get_config", gate.key + "0", false, "{}"},
       Answer::rejected("Invalid IPC invoke key")},
      {"plugin command", BridgeMessage{"plugin:fs|read", gate.key, false, "{}"},
       Answer::rejected("Command plugin:fs|read not found")},
      {"unknown command", BridgeMessage{"compute_diff", gate.key, false, "{}"},
       Answer::rejected("Command compute_diff not found")},
      {"bytes to a command with arguments", BridgeMessage{"read_file", gate.key, true, bytes},
       Answer::rejected("invalid args `workspaceId` for command `read_file`: command read_file expected a value for "
                        "key workspaceId but the IPC call used a bytes payload")},
      {"body not JSON, command with arguments", BridgeMessage{"update_config", gate.key, false, "{\"updates\":"},
       Answer::rejected("invalid args `updates` for command `update_config`: the IPC payload is not valid JSON")},
      {"strings with a short mark", BridgeMessage{"update_config", gate.key, false, "{}", {"s"}, "mark-"},
       Answer::rejected("Invalid IPC call")},
      {"strings with bytes", BridgeMessage{"get_config", gate.key, true, bytes, {"s"}, std::string(16, 'm')},
       Answer::rejected("Invalid IPC call")},
      {"strings not UTF-8", BridgeMessage{"get_config", gate.key, false, "{}", {"s", "\xC3("}, std::string(16, 'm')},
       Answer::rejected("Invalid IPC call")},
      // An oversized body is refused before the dispatcher: read_file would fail the test.
      {"oversized text", oversized("read_file", false),
       Answer::rejected("invalid args `workspaceId` for command `read_file`: the IPC payload is not valid JSON")},
      {"oversized bytes", oversized("read_file", true),
       Answer::rejected("invalid args `workspaceId` for command `read_file`: command read_file expected a value for "
                        "key workspaceId but the IPC call used a bytes payload")},
      {"oversized, no arguments", oversized("get_config", false), Answer::rejected("Invalid IPC call")},
      {"oversized, unknown command", oversized("compute_diff", true), Answer::rejected("Command compute_diff not found")},
      {"oversized, forged key", BridgeMessage{.cmd = "get_config", .key = forged, .oversized = true},
       Answer::rejected("Invalid IPC invoke key")},
  };
  // The labels show the order of the checks. A forged key is refused even when the message is
  // oversized, and an unknown command is refused before the size or argument checks. The size is
  // judged against the command's arguments.
  for (const auto& c : cases) EXPECT_EQ(gate.call(c.message), c.expected) << c.label;

  // Commands without JSON arguments run whatever the body.
  for (const BridgeMessage& m : {BridgeMessage{"get_config", gate.key, true, bytes},
                                 BridgeMessage{"get_config", gate.key, false, "\"\\ud800\""}}) {
    // A bytes body and a JSON text holding a lone surrogate both reach get_config, which reads no
    // arguments.
    const Answer a = gate.call(m);
    EXPECT_TRUE(a.ok) << m.body << ": " << a.text;
    EXPECT_TRUE(nlohmann::json::parse(a.text).contains("sandbox_enabled")) << a.text;
  }
}

TEST(IpcGate, HandsTheTextAndItsStringsOverWithoutCopies) {
  const std::string key = window::new_invoke_key();
  const std::string mark = "vyr-string-0123456789abcdef-";
  window::BridgeMessage message{"record_event", key, false, R"({"eventType":")" + mark + R"(0"})",
                                 {std::string(std::size_t{1} << 20, 's')}, mark};
  const char* text_at = message.body.data();
  const char* string_at = message.strings[0].data();
  std::optional<InvokeRequest> taken;
  window::pass_call(
      std::move(message), key,
      [&](InvokeRequest r) {
        taken = std::move(r);
        return true;
      },
      nullptr, nullptr, [](Answer) { ADD_FAILURE() << "settled by the gate"; });
  ASSERT_TRUE(taken);
  const auto* text = std::get_if<PayloadText>(&taken->payload);
  ASSERT_NE(text, nullptr);
  // Equal addresses show that the buffers were moved into the request and never copied.
  EXPECT_EQ(text->text.data(), text_at);
  ASSERT_EQ(text->strings.size(), 1u);
  EXPECT_EQ(text->strings[0].data(), string_at);
  EXPECT_EQ(text->mark, mark);
}

TEST(IpcGate, AForgedKeyIsLoggedWithoutEitherKey) {
  Gate gate;
  // Sixty-four hex characters, like a real key; a 64-long hex run in the log would mean a key was
  // written out.
  const std::string forged(64, 'a');
  test::LogCapture capture;
  EXPECT_FALSE(gate.call(window::BridgeMessage{"update_config", forged, false, R"({"updates":{"x":1}})"}).ok);
  const std::string log = capture.take();
  EXPECT_NE(log.find(" ERROR vyr_desktop::ipc: IPC call refused"), std::string::npos) << log;
  // The refusal must take exactly one line and name neither key nor the command.
  EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 1) << log;
  EXPECT_FALSE(has_hex_run(log, 64)) << log;
  EXPECT_EQ(log.find("update"), std::string::npos) << log;
}

TEST(IpcGate, RejectionTexts) {
  // The text is quoted and escaped as a JSON string literal.
  EXPECT_EQ(window::rejection_text("say \"no\"\n"), R"("say \"no\"\n")");
  // An invalid byte becomes U+FFFD, encoded as EF BF BD, so the result is still valid UTF-8.
  EXPECT_EQ(window::rejection_text("bad \xff"), "\"bad \xEF\xBF\xBD\"");
}

TEST(BridgeScript, TakesOnlyAHexKey) {
  const std::string key = window::new_invoke_key();
  EXPECT_EQ(key.size(), 64u);
  EXPECT_EQ(key.find_first_not_of("0123456789abcdef"), std::string::npos) << key;
  EXPECT_NE(window::new_invoke_key(), key);
  EXPECT_NE(window::bridge_script(key).find(key), std::string::npos);
  // A key one character short, a 64-long key ending in a quote, and an uppercase key are each
  // refused with an exception instead of being put into the script.
  for (const std::string& bad : {std::string(63, 'a'), std::string(63, 'a') + "'", std::string(64, 'A')}) {
    EXPECT_THROW(window::bridge_script(bad), std::invalid_argument) << bad;
  }
}

}  // namespace
}  // namespace vyr
