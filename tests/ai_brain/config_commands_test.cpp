// get_ai_config, save_ai_config and test_ai_connection called as the page calls them.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>
#include <thread>

#include "ai_config/ai_config_file.h"
#include "platform/app_paths.h"
#include "secrets/at_rest_cipher.h"
#include "tests/ai_brain/ai_fixture.h"
#include "tests/support/app_data_fixture.h"
#include "tests/support/log_capture.h"
#include "tests/support/http_server.h"
#include "tests/support/temp_dir.h"

namespace vyr {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using test::HttpServer;
using test::Reply;

// Builds an "openai" test provider with the given key. The default base is only used by tests that
// call get or save, and neither of those contacts it.
AiProviderConfig provider(std::string name, std::string key, std::string base = "http://127.0.0.1:9/v1") {
  AiProviderConfig p = test::test_provider(std::move(name), "openai", std::move(base));
  p.api_key = std::move(key);
  return p;
}

// Wraps the config under "config", as save_ai_config expects. Dumping and parsing again turns
// ai_config_to_json's result into an nlohmann::json.
json save_payload(const AiBrainConfig& config) { return {{"config", json::parse(ai_config_to_json(config).dump())}}; }

// Each test gets its own temporary app data folder, so ai_config_path() names a file that only
// this test writes.
class AiConfigCommands : public test::TempAppDataTest {};

// An exact string match pins both the mask (eight asterisks for any non-empty key, "" kept as "")
// and the order of every field.
TEST_F(AiConfigCommands, GetMasksEveryNonEmptyKeyInDeclaredOrder) {
  AiBrainConfig config;
  config.providers = {provider("A", "K1"), provider("B", "")};
  config.active = "A";
  config.system_prompt = "S";
  test::Desktop desktop(config);
  EXPECT_EQ(desktop.call("get_ai_config"),
            Answer::resolved(
                R"({"providers":[{"name":"A","provider":"openai","api_base":"http://127.0.0.1:9/v1","api_key":"********","model":"m","max_tokens":256,"temperature":0.5,"timeout_secs":5},)"
                R"({"name":"B","provider":"openai","api_base":"http://127.0.0.1:9/v1","api_key":"","model":"m","max_tokens":256,"temperature":0.5,"timeout_secs":5}],)"
                R"("active":"A","fallback_chain":[],"system_prompt":"S","max_iterations":50,"auto_approve":false})"));
  EXPECT_EQ(desktop.memory().providers[0].api_key, "K1") << "memory keeps the key";
}

TEST_F(AiConfigCommands, SaveResolvesMasksAgainstMemoryAndSealsTheFile) {
  // The key holds bytes outside base64, so the sealed keys and the folder's name can never contain it.
  const std::string key = "K-1!";
  AiBrainConfig held;
  // Two providers share the name "A", so the masked key resolves to the first one in memory, not
  // the second.
  held.providers = {provider("A", key), provider("A", "second"), provider("Old", "K2")};
  test::Desktop desktop(held);

  AiBrainConfig incoming;
  incoming.providers = {provider("A", "********"),  // masked: the first "A" in memory
                        provider("Renamed", "********"),  // no such name in memory: ""
                        provider("Seven", "*******"),     // not the mask: kept literally
                        provider("Typed", "enc:abc")};    // already sealed form: kept verbatim
  incoming.active = "A";
  // The fallback chain names providers that exist only in the incoming list, so the save checks
  // names against that list and not against memory.
  incoming.fallback_chain = {"Typed", "Seven"};
  test::LogCapture capture;
  const Answer answer = desktop.call("save_ai_config", save_payload(incoming));
  const std::string log = capture.take();
  ASSERT_TRUE(answer.ok) << answer.text;

  const json answered = json::parse(answer.text);
  // The answer masks every non-empty key again, including the literal seven asterisks and the
  // already sealed "enc:abc". The renamed entry found no match and stays "".
  EXPECT_EQ(answered["providers"][0]["api_key"], "********");
  EXPECT_EQ(answered["providers"][1]["api_key"], "");
  EXPECT_EQ(answered["providers"][2]["api_key"], "********");
  EXPECT_EQ(answered["providers"][3]["api_key"], "********");

  const AiBrainConfig memory = desktop.memory();
  ASSERT_EQ(memory.providers.size(), 4u);
  // Memory holds the resolved plain keys, and also keeps "enc:abc" unchanged rather than unsealing
  // it.
  EXPECT_EQ(memory.providers[0].api_key, key);
  EXPECT_EQ(memory.providers[1].api_key, "");
  EXPECT_EQ(memory.providers[2].api_key, "*******");
  EXPECT_EQ(memory.providers[3].api_key, "enc:abc");

  // The file must not hold the plain key. Loading it with derive_machine_key must unseal both keys
  // the save sealed, while "enc:abc" is written to the file as it came.
  const std::string text = test::read_file(ai_config_path());
  EXPECT_EQ(text.find(key), std::string::npos) << "keys are sealed at rest";
  EXPECT_NE(text.find("\"api_key\": \"enc:abc\""), std::string::npos);
  AiConfigLoad loaded = load_ai_config_text(text, derive_machine_key);
  ASSERT_TRUE(loaded.config.has_value());
  EXPECT_EQ(loaded.config->providers[0].api_key, key);
  EXPECT_EQ(loaded.config->providers[2].api_key, "*******");

  // Both log lines must appear, and the key must never show up in the log.
  EXPECT_NE(log.find(" INFO vyr_desktop::ai_brain: Saved AI config to " + ai_config_path().string() +
                     " (API keys encrypted at rest)\n"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find(" INFO vyr_desktop::ai_brain: AI config saved and updated in memory (4 providers)\n"),
            std::string::npos);
  EXPECT_EQ(log.find(key), std::string::npos);
}

TEST_F(AiConfigCommands, RefusedSaveChangesNeitherFileNorMemory) {
  AiBrainConfig held;
  held.providers = {provider("A", "K1")};
  held.active = "A";
  test::Desktop desktop(held);
  // A first save that succeeds writes the file, so the refused saves are compared against a real
  // file and not an absent one.
  ASSERT_TRUE(desktop.call("save_ai_config", save_payload(held)).ok);
  const std::string file_before = test::read_file(ai_config_path());

  struct Case {
    const char* label;
    AiBrainConfig config;
    std::string rejection;
  };
  AiBrainConfig wrong_case = held;
  // Provider names are matched with case, so "a" does not find "A".
  wrong_case.active = "a";
  AiBrainConfig bad_fallback = held;
  bad_fallback.providers.push_back(provider("B", "x"));
  bad_fallback.fallback_chain = {"A", "B", "C"};
  // Active is cleared so that only the fallback check can fail. The rejection names the first
  // unknown entry, "C", after "A" and "B" pass.
  bad_fallback.active = "";
  const Case cases[] = {
      {"active in another case", wrong_case, "active references provider 'a' which is not in providers list"},
      {"third fallback entry", bad_fallback, "fallback_chain references provider 'C' which is not in providers list"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(desktop.call("save_ai_config", save_payload(c.config)), Answer::rejected(c.rejection));
    // After a refusal, both the file on disk and the memory config must match what the earlier
    // save left.
    EXPECT_EQ(test::read_file(ai_config_path()), file_before);
    EXPECT_EQ(desktop.memory(), held);
  }
}

TEST_F(AiConfigCommands, WriteFailuresLeaveMemoryUnchanged) {
  AiBrainConfig held;
  held.providers = {provider("A", "K1")};
  AiBrainConfig incoming = held;
  incoming.providers.push_back(provider("B", "K2"));

  struct Case {
    const char* label;
    std::function<void()> block;
    std::string prefix;
  };
  const Case cases[] = {
      {"a file where the folder goes", [&] { test::write_file(ai_config_path().parent_path(), "x"); },
       "FS: Failed to create config directory: "},
      {"a folder where the file goes", [&] { std::filesystem::create_directories(ai_config_path() / "sub"); },
       "FS: Failed to write config: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // Removing the folder first gives each case a clean start for its blocker. The removal at the
    // end of the loop keeps the next case, and the fixture, from seeing this one's blocker.
    std::filesystem::remove_all(ai_config_path().parent_path());
    c.block();
    test::Desktop desktop(held);
    const Answer answer = desktop.call("save_ai_config", save_payload(incoming));
    EXPECT_FALSE(answer.ok);
    EXPECT_TRUE(answer.text.starts_with(c.prefix)) << answer.text;
    EXPECT_EQ(desktop.memory(), held);
    std::filesystem::remove_all(ai_config_path().parent_path());
  }
}

// --- test_ai_connection ---------------------------------------------------------------------

struct ConnectionCase {
  const char* label;
  // The reply is built by a function so that each case's new server gets a reply of its own.
  std::function<Reply()> reply;
  bool success;
  std::string message;
  // Only the start of the line is matched, because the latency that follows it changes from run to
  // run.
  const char* log;  // the line's start after the level
};

// 200 means success, 401 and 403 mean an auth failure, and any other status is unexpected. The
// endless body case, held under 2 s, shows that the check stops once the status is known and does
// not read the body.
TEST(AiConnectionTest, StatusDecidesTheOutcome) {
  const ConnectionCase cases[] = {
      {"200", [] { return Reply::full(200, "{}"); }, true, "Connected successfully (HTTP 200)",
       " INFO vyr_desktop::ai_brain: AI connection test SUCCESS: P ("},
      {"401", [] { return Reply::full(401); }, false, "Authentication failed (HTTP 401). Check your API key.",
       " WARN vyr_desktop::ai_brain: AI connection test AUTH FAILURE: P ("},
      {"403", [] { return Reply::full(403); }, false, "Authentication failed (HTTP 403). Check your API key.",
       " WARN vyr_desktop::ai_brain: AI connection test AUTH FAILURE: P ("},
      {"400", [] { return Reply::full(400); }, false, "Unexpected response (HTTP 400)",
       " WARN vyr_desktop::ai_brain: AI connection test FAILED: P ("},
      {"500", [] { return Reply::full(500); }, false, "Unexpected response (HTTP 500)",
       " WARN vyr_desktop::ai_brain: AI connection test FAILED: P ("},
      {"head, then an endless body", [] { return Reply::endless_body(200); }, true,
       "Connected successfully (HTTP 200)", " INFO vyr_desktop::ai_brain: AI connection test SUCCESS: P ("},
  };
  for (const ConnectionCase& c : cases) {
    SCOPED_TRACE(c.label);
    HttpServer fake;
    fake.set_default(c.reply());
    // With a trailing slash in the base, the request path must still come out as "/v1/models".
    test::Desktop desktop(test::config_with(test::test_provider("P", "openai", fake.url("/v1/"))));
    test::LogCapture capture;
    const auto start = std::chrono::steady_clock::now();
    const Answer answer = desktop.call("test_ai_connection", {{"providerName", "P"}});
    const auto elapsed = std::chrono::steady_clock::now() - start;
    const std::string log = capture.take();
    ASSERT_TRUE(answer.ok) << answer.text;
    const json result = json::parse(answer.text);
    // The answer's key order is checked on the raw text, because json::parse does not keep the
    // order of keys.
    EXPECT_EQ(answer.text.find(R"({"success":)"), 0u) << "keys in declaration order: " << answer.text;
    EXPECT_LT(answer.text.find("\"provider_name\""), answer.text.find("\"model\""));
    EXPECT_LT(answer.text.find("\"latency_ms\""), answer.text.find("\"message\""));
    EXPECT_EQ(result["success"], c.success);
    EXPECT_EQ(result["provider_name"], "P");
    EXPECT_EQ(result["model"], "m");
    EXPECT_EQ(result["message"], c.message);
    EXPECT_LT(elapsed, 2s);
    EXPECT_NE(log.find(c.log), std::string::npos) << log;
    const auto requests = fake.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].method, "GET");
    EXPECT_EQ(requests[0].path, "/v1/models");
    EXPECT_EQ(requests[0].header("Authorization"), "Bearer K");
  }
}

// For a "google" provider, the key travels as the key query parameter, and no Authorization header
// is sent.
TEST(AiConnectionTest, GoogleKeyTravelsInTheQuery) {
  HttpServer fake;
  AiProviderConfig p = test::test_provider("G", "google", fake.url("/v1beta"));
  p.api_key = "AIza/k+1";
  test::Desktop desktop(test::config_with(p));
  const Answer answer = desktop.call("test_ai_connection", {{"providerName", "G"}});
  ASSERT_TRUE(answer.ok);
  EXPECT_EQ(json::parse(answer.text)["message"], "Connected successfully (HTTP 200)");
  const auto requests = fake.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].path, "/v1beta/models");
  // "/" becomes %2F and "+" becomes %2B, so the key arrives unchanged in the query.
  EXPECT_EQ(requests[0].query, "key=AIza%2Fk%2B1");
  EXPECT_EQ(requests[0].header("Authorization"), std::nullopt);
}

// A name is looked up with case. An unknown name, here "p", is the only call that is rejected. A
// refused connection still answers ok, with success false.
TEST(AiConnectionTest, FailuresToConnectAreResultsAndOnlyAMissingNameIsAnError) {
  test::Desktop desktop(test::config_with(
      test::test_provider("P", "openai", "http://127.0.0.1:" + std::to_string(HttpServer::refused_port()))));
  EXPECT_EQ(desktop.call("test_ai_connection", {{"providerName", "p"}}),
            Answer::rejected("Provider 'p' not found in configuration"));
  test::LogCapture capture;
  const Answer answer = desktop.call("test_ai_connection", {{"providerName", "P"}});
  const std::string log = capture.take();
  ASSERT_TRUE(answer.ok);
  const json result = json::parse(answer.text);
  EXPECT_EQ(result["success"], false);
  EXPECT_TRUE(result["message"].get<std::string>().starts_with("Connection error: ")) << result;
  EXPECT_NE(log.find(" WARN vyr_desktop::ai_brain: AI connection test ERROR: P ("), std::string::npos) << log;
  // The error log line puts the latency in ms, then " -- ", then the error text.
  EXPECT_NE(log.find("ms) -- "), std::string::npos) << log;
}

// A key holding CR LF is refused before any connection is opened, and the key does not appear in
// the log.
TEST(AiConnectionTest, KeyThatWouldInjectHeadersIsRefusedBeforeSending) {
  HttpServer fake;
  AiProviderConfig p = test::test_provider("P", "openai", fake.url("/v1"));
  p.api_key = "sk-9\r\nX-Injected: yes";
  test::Desktop desktop(test::config_with(p));
  test::LogCapture capture;
  const Answer answer = desktop.call("test_ai_connection", {{"providerName", "P"}});
  const std::string log = capture.take();
  ASSERT_TRUE(answer.ok);
  EXPECT_EQ(json::parse(answer.text)["message"], "Connection error: invalid header value");
  EXPECT_NE(log.find("ms) -- invalid header value\n"), std::string::npos) << log;
  EXPECT_EQ(log.find("sk-9"), std::string::npos);
  EXPECT_EQ(fake.connections(), 0u);
}

// The proxy answers CONNECT with 200 and then closes. Because the .invalid host never resolves,
// the only way out is through the proxy, and both test_ai_connection and ai_chat must report a
// failure.
TEST(AiConnectionTest, ProxyThatAcceptsConnectThenClosesIsAFailureNotASuccess) {
  HttpServer proxy;
  proxy.set_default(Reply::raw("HTTP/1.1 200 Connection established\r\n\r\n"));
  ::setenv("https_proxy", proxy.url().c_str(), 1);
  test::Desktop desktop(test::config_with(test::test_provider("P", "openai", "https://provider.invalid/v1")));
  const Answer tested = desktop.call("test_ai_connection", {{"providerName", "P"}});
  const Answer chat = desktop.call("ai_chat", {{"messages", json::array()}});
  ::unsetenv("https_proxy");
  ASSERT_TRUE(tested.ok);
  const json result = json::parse(tested.text);
  EXPECT_EQ(result["success"], false);
  EXPECT_TRUE(result["message"].get<std::string>().starts_with("Connection error: ")) << result;
  EXPECT_FALSE(chat.ok);
  EXPECT_TRUE(chat.text.starts_with("NETWORK: Network error: ")) << chat.text;
  ASSERT_FALSE(proxy.requests().empty());
  EXPECT_EQ(proxy.requests()[0].method, "CONNECT");
}

// The provider's 60 s timeout is overridden by a 10 s cap on the connection test. The latency
// bounds allow some slack on either side of 10000 ms.
TEST(AiConnectionTest, GivesUpAfterTenSecondsWhateverTheProvidersTimeOut) {
  HttpServer fake;
  fake.set_default(Reply::stall_after());
  AiProviderConfig p = test::test_provider("Slow", "openai", fake.url("/v1"));
  p.timeout_secs = 60;
  test::Desktop desktop(test::config_with(p));
  test::LogCapture capture;
  const Answer answer = desktop.call("test_ai_connection", {{"providerName", "Slow"}});
  const std::string log = capture.take();
  ASSERT_TRUE(answer.ok);
  const json result = json::parse(answer.text);
  EXPECT_EQ(result["message"], "Connection timed out after 10 seconds");
  EXPECT_GE(result["latency_ms"].get<std::uint64_t>(), 9900u);
  EXPECT_LT(result["latency_ms"].get<std::uint64_t>(), 12000u);
  EXPECT_NE(log.find(" WARN vyr_desktop::ai_brain: AI connection test ERROR: Slow ("), std::string::npos) << log;
  EXPECT_NE(log.find("ms) -- Operation timed out"), std::string::npos) << log;
}

// A call that never answers ends the test program within the call's limit, naming the command,
// instead of holding the run until the CTest time-out.
TEST(AiConnectionTest, ACallWithoutAnAnswerEndsTheTestWithinItsLimit) {
  // The threadsafe style runs the death test in a freshly started copy of the test program, so the
  // child does not begin with the server threads of a forked parent.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The 1 s limit passed to app.call makes the child abort with a message naming the command,
  // which EXPECT_DEATH matches.
  EXPECT_DEATH(
      {
        HttpServer fake;
        fake.set_default(Reply::stall_after());
        test::Desktop desktop(test::config_with(test::test_provider("Slow", "openai", fake.url("/v1"))));
        desktop.app.call("test_ai_connection", {{"providerName", "Slow"}}, 1s);
      },
      "test_ai_connection gave no answer within 1 s");
}

// --- No lock across the network ---------------------------------------------------------------

TEST_F(AiConfigCommands, StalledChatBlocksNoOtherAiCommand) {
  HttpServer stalled, other;
  stalled.set_default(Reply::stall_after());
  AiProviderConfig slow = test::test_provider("Slow", "openai", stalled.url("/v1"));
  slow.timeout_secs = 30;
  AiBrainConfig config = test::config_with(slow);
  config.providers.push_back(test::test_provider("Other", "openai", other.url("/v1")));
  test::Desktop desktop(config);

  auto chat = std::async(std::launch::async, [&] { return desktop.call("ai_chat", {{"messages", json::array()}}); });
  // Waiting until the stalled server has received the chat request ensures the chat is in the
  // middle of its network wait before the other calls are timed.
  ASSERT_TRUE(stalled.wait_for_requests(1, 5s));

  // A held lock would block these for the chat's 30 s; the save also syncs a file, hence its margin.
  auto timed = [&](std::string_view name, json payload, std::chrono::milliseconds bound) {
    const auto start = std::chrono::steady_clock::now();
    const Answer answer = desktop.call(name, std::move(payload));
    EXPECT_LT(std::chrono::steady_clock::now() - start, bound) << name;
    return answer;
  };
  EXPECT_TRUE(timed("get_ai_config", json::object(), 200ms).ok);
  EXPECT_TRUE(timed("save_ai_config", save_payload(config), 1000ms).ok);
  EXPECT_TRUE(timed("test_ai_connection", {{"providerName", "Other"}}, 200ms).ok);
  // A zero wait only checks that the chat is still pending, which shows the other calls finished
  // while it stayed blocked.
  EXPECT_EQ(chat.wait_for(0s), std::future_status::timeout) << "the chat is still waiting";

  stalled.stop();  // releases the chat
  const Answer ended = chat.get();
  EXPECT_FALSE(ended.ok);
  // Stopping the server ends the chat with a NETWORK error, not with a success.
  EXPECT_TRUE(ended.text.starts_with("NETWORK: ")) << ended.text;
}

}  // namespace
}  // namespace vyr
