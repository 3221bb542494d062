// The chat router against a real local HTTP server: the exact request of each adapter, and the
// mapping of every kind of failure to the adapter's text, with the key kept out of every text.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "ai_brain/chat_router.h"
#include "tests/support/ai_config_fixture.h"
#include "tests/support/http_server.h"
#include "tests/support/log_capture.h"
#include "tests/support/no_proxy.h"

namespace vyr {
namespace {

using std::chrono::milliseconds;
using test::HttpServer;
using test::Reply;

// A reply both adapters can read: "ok" at either path.
constexpr const char* kBothShapes =
    R"({"choices":[{"message":{"content":"ok"}}],"candidates":[{"content":{"parts":[{"text":"ok"}]}}]})";

// This is the smallest conversation: one user message, hi.
std::vector<ChatMessage> user_hi() { return {{"user", "hi"}}; }

// Each case fixes the provider's inputs and the exact request expected at the fake.
struct WireCase {
  const char* label;
  const char* provider;
  const char* base_path;  // appended to the fake's address
  std::string key;
  std::string system_prompt;
  double temperature;
  std::vector<ChatMessage> messages;
  const char* path;
  const char* query;
  // nullopt means the request must carry no Authorization header at all. The Gemini cases expect
  // this, since their key travels in the query instead.
  std::optional<std::string> authorization;
  // The body is compared byte for byte, so key order (sorted, as every expected text shows),
  // number formatting and field presence are all part of the expectation.
  std::string body;
};

// Each case uses a fresh fake, so requests() holds that case's single request and nothing else.
TEST(ChatRouterWire, EachAdapterSendsExactlyItsRequest) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  // This is the body for system prompt S and one user hi at 0.5. The prompt goes first as a system
  // message, with max_tokens 256, model m and stream false.
  const std::string hi_body =
      R"({"max_tokens":256,"messages":[{"content":"S","role":"system"},{"content":"hi","role":"user"}],"model":"m","stream":false,"temperature":0.5})";
  // Traced through the cases: trailing slashes on the base are dropped before the path is added. A
  // leading system message replaces the configured prompt, while a later one leaves it in place. A
  // NaN or infinite temperature is written as null. Only lower-case google selects the Gemini
  // adapter. Gemini maps assistant to model and puts the prompt in systemInstruction, unless a
  // leading system message becomes a user turn instead. The key is percent-encoded in the query,
  // so a&b#c becomes a%26b%23c.
  const std::vector<WireCase> cases = {
      {"openai, trailing slashes", "openai", "/v1///", "K", "S", 0.5, user_hi(), "/v1/chat/completions", "",
       "Bearer K", hi_body},
      {"openai, leading system message", "openai", "/v1", "K", "S", 0.5, {{"system", "A"}, {"user", "hi"}},
       "/v1/chat/completions", "", "Bearer K",
       R"({"max_tokens":256,"messages":[{"content":"A","role":"system"},{"content":"hi","role":"user"}],"model":"m","stream":false,"temperature":0.5})"},
      {"openai, later system message", "openai", "/v1", "K", "S", 0.5, {{"user", "hi"}, {"system", "A"}},
       "/v1/chat/completions", "", "Bearer K",
       R"({"max_tokens":256,"messages":[{"content":"S","role":"system"},{"content":"hi","role":"user"},{"content":"A","role":"system"}],"model":"m","stream":false,"temperature":0.5})"},
      {"openai, nothing at all", "openai", "/v1", "K", "", 0.5, {}, "/v1/chat/completions", "", "Bearer K",
       R"({"max_tokens":256,"messages":[],"model":"m","stream":false,"temperature":0.5})"},
      {"openai, empty key", "openai", "/v1", "", "S", 0.5, user_hi(), "/v1/chat/completions", "", "Bearer ", hi_body},
      {"openai, NaN temperature", "openai", "/v1", "K", "", nan, {}, "/v1/chat/completions", "", "Bearer K",
       R"({"max_tokens":256,"messages":[],"model":"m","stream":false,"temperature":null})"},
      {"capital-G Google is not Gemini", "Google", "/v1", "K", "S", 0.5, user_hi(), "/v1/chat/completions", "",
       "Bearer K", hi_body},
      {"gemini, user and assistant", "google", "/v1beta/", "K", "S", 0.5, {{"user", "hi"}, {"assistant", "yo"}},
       "/v1beta/models/m:generateContent", "key=K", std::nullopt,
       R"({"contents":[{"parts":[{"text":"hi"}],"role":"user"},{"parts":[{"text":"yo"}],"role":"model"}],"generationConfig":{"maxOutputTokens":256,"temperature":0.5},"systemInstruction":{"parts":[{"text":"S"}]}})"},
      {"gemini, leading system message", "google", "/v1beta", "K", "S", 0.5, {{"system", "A"}, {"user", "hi"}},
       "/v1beta/models/m:generateContent", "key=K", std::nullopt,
       R"({"contents":[{"parts":[{"text":"A"}],"role":"user"},{"parts":[{"text":"hi"}],"role":"user"}],"generationConfig":{"maxOutputTokens":256,"temperature":0.5}})"},
      {"gemini, no messages", "google", "/v1beta", "K", "S", 0.5, {}, "/v1beta/models/m:generateContent", "key=K",
       std::nullopt,
       R"({"contents":[],"generationConfig":{"maxOutputTokens":256,"temperature":0.5},"systemInstruction":{"parts":[{"text":"S"}]}})"},
      {"gemini, infinite temperature", "google", "/v1beta", "K", "", inf, {}, "/v1beta/models/m:generateContent",
       "key=K", std::nullopt, R"({"contents":[],"generationConfig":{"maxOutputTokens":256,"temperature":null}})"},
      {"gemini, key that could cut the query", "google", "/v1beta", "a&b#c", "", 0.5, {},
       "/v1beta/models/m:generateContent", "key=a%26b%23c", std::nullopt,
       R"({"contents":[],"generationConfig":{"maxOutputTokens":256,"temperature":0.5}})"},
  };
  for (const WireCase& c : cases) {
    SCOPED_TRACE(c.label);
    HttpServer fake;
    fake.set_default(Reply::full(200, kBothShapes));
    // The base path is joined to the fake's own address, so each adapter's path is seen exactly as
    // it would be built.
    AiProviderConfig p = test::test_provider("P", c.provider, fake.url(c.base_path));
    p.api_key = c.key;
    p.temperature = c.temperature;
    AiBrainConfig config;
    config.system_prompt = c.system_prompt;
    AppResult<std::string> reply = chat_with_provider(p, config, c.messages);
    ASSERT_TRUE(reply.ok()) << reply.error().text();
    EXPECT_EQ(reply.value(), "ok");
    const auto requests = fake.requests();
    ASSERT_EQ(requests.size(), 1u);
    const test::RecordedRequest& r = requests[0];
    EXPECT_EQ(r.method, "POST");
    EXPECT_EQ(r.path, c.path);
    EXPECT_EQ(r.query, c.query);
    // header() returns nullopt when the header is absent, so this compares presence and value
    // together.
    EXPECT_EQ(r.header("Authorization"), c.authorization);
    EXPECT_EQ(r.header("Content-Type"), "application/json");
    // No request may carry an Expect header, whatever its size.
    EXPECT_EQ(r.header("Expect"), std::nullopt);
    EXPECT_EQ(r.body, c.body);
  }
}

// Above 1 MiB curl would announce "Expect: 100-continue" and wait a second for an answer that a
// plain server never sends.
TEST(ChatRouterWire, LargeMessageGoesOutWithoutWaitingForContinue) {
  HttpServer fake;
  fake.set_default(Reply::full(200, kBothShapes));
  // 2u << 20 is 2 MiB, twice the 1 MiB point named above.
  const std::string big(2u << 20, 'a');
  AppResult<std::string> reply =
      chat_with_provider(test::test_provider("P", "openai", fake.url("/v1")), AiBrainConfig{}, {{"user", big}});
  ASSERT_TRUE(reply.ok()) << reply.error().text();
  ASSERT_EQ(fake.requests().size(), 1u);
  EXPECT_EQ(fake.requests()[0].header("Expect"), std::nullopt);
  // The whole message is in the body, so nothing was cut to stay under that point.
  EXPECT_NE(fake.requests()[0].body.find(big), std::string::npos);
}

// The adapter's own texts, OpenAI-compatible first.
struct Texts {
  std::string openai;
  std::string gemini;
};

// One failure, described for both adapters. The fields after expected are optional, with defaults
// that most cases keep.
struct ErrorCase {
  const char* label;
  std::function<Reply()> reply;  // nothing: the fake is not the address
  Texts expected;
  // When true, the error text need only start with expected and be longer than it, because the
  // rest is a varying description from the parser or the network layer.
  bool prefix_only = false;
  std::optional<Texts> warn;  // the WARN line, when one is logged
  // This is copied into the provider's timeout_secs. The time-out cases use 1 and 0, and the 64
  // MiB test below uses 300.
  std::uint32_t timeout_secs = 5;
  // The address to use in place of the fake's, given its port.
  std::function<std::string(std::uint16_t)> base;
  // This replaces kKey as the API key, for cases whose reply echoes a key of a particular form.
  std::optional<std::string> key;
  // When false, only the OpenAI-compatible adapter is run.
  bool gemini_too = true;
  // Together with under, this bounds the wall time of the single chat_with_provider call, measured
  // with steady_clock.
  std::optional<milliseconds> at_least;
  std::optional<milliseconds> under;
};

// This is the key used when a case sets none. It must never appear in any text or log line.
constexpr const char* kKey = "sk-TESTKEY-77";

TEST(ChatRouterErrors, EveryFailureGivesTheAdaptersTextAndNeverTheKey) {
  // Both adapters expect the same text.
  auto same = [](std::string s) { return Texts{s, s}; };
  // HTTP failures quote the masked body and log one WARN line that names the adapter; time-outs,
  // parse and network failures log nothing. Any spelling of the key becomes eight asterisks,
  // whatever its length: six-character sk/9+Q and nine-character sk-Zq9+/= both give ********.
  // Each of the two non-UTF-8 bytes becomes the same three-byte sequence. A key holding CR LF
  // fails with a fixed header text and is run for one adapter only.
  const std::vector<ErrorCase> cases = {
      {"500, empty body", [] { return Reply::full(500, ""); },
       {"Chat completion failed (HTTP 500): ", "Gemini chat failed (HTTP 500): "}, false,
       Texts{"OpenAI-compatible chat failed (HTTP 500): ", "Gemini chat failed (HTTP 500): "}},
      {"429 slow", [] { return Reply::full(429, "slow"); },
       {"Chat completion failed (HTTP 429): slow", "Gemini chat failed (HTTP 429): slow"}, false,
       Texts{"OpenAI-compatible chat failed (HTTP 429): slow", "Gemini chat failed (HTTP 429): slow"}},
      {"401 echoing the key, plain and escaped",
       [] { return Reply::full(401, "bad key sk/9+Q, sent as sk%2F9%2BQ"); },
       {"Chat completion failed (HTTP 401): bad key ********, sent as ********",
        "Gemini chat failed (HTTP 401): bad key ********, sent as ********"},
       false,
       Texts{"OpenAI-compatible chat failed (HTTP 401): bad key ********, sent as ********",
             "Gemini chat failed (HTTP 401): bad key ********, sent as ********"},
       5, nullptr, std::string("sk/9+Q")},
      {"401 echoing the key JSON-escaped", [] { return Reply::full(401, R"({"error":"bad key sk-Zq9+\/="})"); },
       {R"(Chat completion failed (HTTP 401): {"error":"bad key ********"})",
        R"(Gemini chat failed (HTTP 401): {"error":"bad key ********"})"},
       false,
       Texts{R"(OpenAI-compatible chat failed (HTTP 401): {"error":"bad key ********"})",
             R"(Gemini chat failed (HTTP 401): {"error":"bad key ********"})"},
       5, nullptr, std::string("sk-Zq9+/=")},
      {"500 with bytes that are not UTF-8", [] { return Reply::full(500, "\xFF\xFEx"); },
       {"Chat completion failed (HTTP 500): \xEF\xBF\xBD\xEF\xBF\xBDx",
        "Gemini chat failed (HTTP 500): \xEF\xBF\xBD\xEF\xBF\xBDx"},
       false,
       Texts{"OpenAI-compatible chat failed (HTTP 500): \xEF\xBF\xBD\xEF\xBF\xBDx",
             "Gemini chat failed (HTTP 500): \xEF\xBF\xBD\xEF\xBF\xBDx"}},
      {"200 not JSON", [] { return Reply::full(200, "oops"); },
       {"Failed to parse response: ", "Failed to parse Gemini response: "}, true},
      {"200 number out of range", [] { return Reply::full(200, "1e400"); },
       {"Failed to parse response: ", "Failed to parse Gemini response: "}, true},
      {"200 parse error quoting the key", [] { return Reply::full(200, std::string("{\"") + kKey); },
       {"Failed to parse response: ", "Failed to parse Gemini response: "}, true},
      {"200 empty lists", [] { return Reply::full(200, R"({"choices":[],"candidates":[]})"); },
       {"Response missing choices[0].message.content", "Gemini response missing candidates[0].content.parts[0].text"}},
      {"200 null text",
       [] { return Reply::full(200, R"({"choices":[{"message":{"content":null}}],"candidates":[{"content":{"parts":[{"text":null}]}}]})"); },
       {"Response missing choices[0].message.content", "Gemini response missing candidates[0].content.parts[0].text"}},
      {"200 number as text",
       [] { return Reply::full(200, R"({"choices":[{"message":{"content":5}}],"candidates":[{"content":{"parts":[{"text":5}]}}]})"); },
       {"Response missing choices[0].message.content", "Gemini response missing candidates[0].content.parts[0].text"}},
      {"reply after the time-out", [] { return Reply::full(200, kBothShapes).delayed(milliseconds(3000)); },
       {"Request timed out after 1s", "Gemini request timed out after 1s"}, false, std::nullopt, 1, nullptr,
       std::nullopt, true, milliseconds(900), milliseconds(2500)},
      {"time-out of 0", [] { return Reply::full(200, kBothShapes); },
       {"Request timed out after 0s", "Gemini request timed out after 0s"}, false, std::nullopt, 0, nullptr,
       std::nullopt, true, std::nullopt, milliseconds(200)},
      {"half a status line, then silence", [] { return Reply::stall_after("HTTP/1.1 2"); },
       {"Request timed out after 1s", "Gemini request timed out after 1s"}, false, std::nullopt, 1, nullptr,
       std::nullopt, true, milliseconds(900), milliseconds(2500)},
      {"200 head, then silence", [] { return Reply::head_then_stall(200); },
       {"Failed to parse response: ", "Failed to parse Gemini response: "}, true, std::nullopt, 1},
      {"500 head, then silence", [] { return Reply::head_then_stall(500); },
       {"Chat completion failed (HTTP 500): Unknown error", "Gemini chat failed (HTTP 500): Unknown error"}, false,
       Texts{"OpenAI-compatible chat failed (HTTP 500): Unknown error", "Gemini chat failed (HTTP 500): Unknown error"},
       1},
      {"200 short body, then close", [] { return Reply::short_body_then_close(200, 100, "{\"choi"); },
       {"Failed to parse response: ", "Failed to parse Gemini response: "}, true},
      {"accepted, then closed", [] { return Reply::close_at_once(); }, {"Network error: ", "Gemini network error: "},
       true},
      {"refused port", nullptr, {"Network error: ", "Gemini network error: "}, true, std::nullopt, 5,
       [](std::uint16_t) { return "http://127.0.0.1:" + std::to_string(HttpServer::refused_port()) + "/v1"; }},
      {"https to a plain server",
       [] { return Reply::raw("HTTP/1.1 400 Bad Request\r\nConnection: close\r\n\r\n").without_reading(); },
       {"Network error: ", "Gemini network error: "}, true, std::nullopt, 5,
       [](std::uint16_t port) { return "https://127.0.0.1:" + std::to_string(port) + "/v1"; }},
      {"file address", nullptr, {"Network error: ", "Gemini network error: "}, true, std::nullopt, 5,
       [](std::uint16_t) { return std::string("file:///etc/hostname"); }},
      {"file address with a fragment", nullptr, {"Network error: ", "Gemini network error: "}, true, std::nullopt, 5,
       [](std::uint16_t) { return std::string("file:///etc/hostname#"); }},
      {"no scheme", [] { return Reply::full(200, kBothShapes); }, {"Network error: ", "Gemini network error: "}, true,
       std::nullopt, 5, [](std::uint16_t port) { return "localhost:" + std::to_string(port) + "/v1"; }},
      {"key holding CR LF", [] { return Reply::full(200, kBothShapes); },
       same("Network error: invalid header value"), false, std::nullopt, 5, nullptr,
       std::string("sk-1\r\nX-Injected: yes"), false},
  };
  for (const ErrorCase& c : cases) {
    for (const bool gemini : {false, true}) {
      if (gemini && !c.gemini_too) continue;
      SCOPED_TRACE(std::string(c.label) + (gemini ? " (gemini)" : " (openai)"));
      HttpServer fake;
      // Cases without a reply leave the fake with no default, since their base points somewhere
      // else.
      if (c.reply) fake.set_default(c.reply());
      AiProviderConfig p = test::test_provider("P", gemini ? "google" : "openai",
                                               c.base ? c.base(fake.port()) : fake.url(gemini ? "/v1beta" : "/v1"));
      p.api_key = c.key.value_or(kKey);
      p.timeout_secs = c.timeout_secs;
      test::LogCapture capture;
      const auto start = std::chrono::steady_clock::now();
      AppResult<std::string> reply = chat_with_provider(p, AiBrainConfig{}, user_hi());
      const auto elapsed = std::chrono::steady_clock::now() - start;
      fake.stop();
      const std::string log = capture.take();
      ASSERT_FALSE(reply.ok());
      // Every failure here, whether an HTTP status, a parse, a time-out or a connection failure,
      // has kind Network.
      EXPECT_EQ(reply.error().kind, AppErrorKind::Network);
      const std::string& text = reply.error().message;
      const std::string& expected = gemini ? c.expected.gemini : c.expected.openai;
      if (c.prefix_only) {
        EXPECT_TRUE(text.starts_with(expected)) << text;
        EXPECT_GT(text.size(), expected.size()) << "the description is missing";
      } else {
        EXPECT_EQ(text, expected);
      }
      if (c.warn) {
        EXPECT_NE(log.find(" WARN vyr_desktop::ai_brain: " + (gemini ? c.warn->gemini : c.warn->openai) + "\n"),
                  std::string::npos)
            << log;
      } else {
        EXPECT_EQ(log, "") << "time-outs, network and parse failures log nothing";
      }
      // Besides the key, no part of the request address may show: not the key= query name, not
      // either adapter's path, and not the /v1 base.
      for (const std::string& secret : {p.api_key, std::string("key="), std::string("/chat/completions"),
                                        std::string("generateContent"), std::string("/v1")}) {
        EXPECT_EQ(text.find(secret), std::string::npos) << secret << " in " << text;
        EXPECT_EQ(log.find(secret), std::string::npos) << secret << " in " << log;
      }
      if (c.at_least) {
        EXPECT_GE(elapsed, *c.at_least);
      }
      if (c.under) {
        EXPECT_LT(elapsed, *c.under);
      }
      // A time-out of 0 must fail before connecting, so the fake counts no connection at all.
      if (c.timeout_secs == 0) {
        EXPECT_EQ(fake.connections(), 0u) << "nothing may be sent";
      }
    }
  }
}

// A reply body that is not JSON is named by our own fault text: the JSON library's message would
// quote the body, and a body may hold a secret that is not the API key.
TEST(ChatRouterErrors, AReplyThatIsNotJsonIsNamedWithoutItsBody) {
  // This secret is unrelated to the API key, so key masking cannot hide it. Only leaving the body
  // out of the message does.
  constexpr const char* kSecret = "ghp_R3pLy5ecretT0ken";
  const struct {
    const char* label;
    std::string body;
    // The fault is the parser's description with its line and column. The message keeps it while
    // dropping the body.
    const char* fault;
  } cases[] = {
      {"unclosed string", std::string(R"({"choices": [{"message": {"content": ")") + kSecret,
       "invalid string at line 1 column 59"},
      {"raw line feed in a string", std::string("{\"token\": \"") + kSecret + "\nmore\"}",
       "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 32"},
      {"bare word", std::string("{\"token\":\n  ") + kSecret + "}", "expected value at line 2 column 3"},
      {"second value", std::string(R"({"choices": []} ")") + kSecret + "\"", "trailing characters at line 1 column 38"},
  };
  for (const auto& c : cases) {
    for (const bool gemini : {false, true}) {
      SCOPED_TRACE(std::string(c.label) + (gemini ? " (gemini)" : " (openai)"));
      HttpServer fake;
      fake.set_default(Reply::full(200, c.body));
      AppResult<std::string> reply =
          chat_with_provider(test::test_provider("P", gemini ? "google" : "openai", fake.url("/v1")), AiBrainConfig{},
                             user_hi());
      fake.stop();
      ASSERT_FALSE(reply.ok());
      EXPECT_EQ(reply.error().message,
                std::string(gemini ? "Failed to parse Gemini response: " : "Failed to parse response: ") + c.fault);
      // Not even the secret's prefix may reach the message.
      EXPECT_EQ(reply.error().message.find("ghp_"), std::string::npos);
    }
  }
}

// What a provider's reply may cost: at most 64 MiB is read, and an error body reaches the answer
// and the log masked whole first, then cut to 2,000 bytes on a character boundary.
TEST(ChatRouterErrors, RepliesAreReadAndQuotedWithinTheirBounds) {
  const std::string key = kKey;  // 13 bytes
  // Replies above this size are refused rather than read.
  const std::size_t kMiB64 = std::size_t{64} << 20;
  const std::string ellipsis = "\xE2\x80\xA6";
  struct Case {
    const char* label;
    int status;
    std::string body;
    // The part after "(HTTP {status}): " of a failure, or the parse text's tail; none: the reply
    // is "ok".
    std::optional<std::string> quoted;
  };
  // This padding makes kBothShapes plus it exactly 64 MiB; adding one more space gives 64 MiB + 1.
  std::string just_under(kMiB64 - std::string(kBothShapes).size(), ' ');
  // Traced: 2,001 a's keep 2,000 plus the ellipsis. The two-byte letter starts at offset 1,999, so
  // a cut at 2,000 would split it, and the cut falls back to 1,999. The key at offset 1,995 is
  // masked to eight asterisks first, so 1,995 a's plus 5 asterisks fill 2,000. In the 50 MB body
  // the leading key becomes 8 asterisks, which leaves room for 1,992 b's.
  const Case cases[] = {
      {"an error body of 2,000 bytes, whole", 500, std::string(2000, 'a'), std::string(2000, 'a')},
      {"2,001 bytes, cut", 500, std::string(2001, 'a'), std::string(2000, 'a') + ellipsis},
      {"a two-byte letter across the cut", 429, std::string(1999, 'a') + "\xC3\xA9" + "b",
       std::string(1999, 'a') + ellipsis},
      {"the key across the cut, masked before it", 401, std::string(1995, 'a') + key + "tail",
       std::string(1995, 'a') + "*****" + ellipsis},
      {"the key JSON-escaped across the cut, masked before it", 401,
       std::string(1995, 'a') + "\\u0073k-TESTKEY\\u002d77tail", std::string(1995, 'a') + "*****" + ellipsis},
      {"50 MB with the key at both ends", 500, key + std::string(50'000'000, 'b') + key,
       "********" + std::string(1992, 'b') + ellipsis},
      {"an error body of 64 MiB + 1", 500, std::string(kMiB64 + 1, 'c'), std::string("reply larger than 64 MiB")},
      {"a reply of 64 MiB + 1", 200, std::string(kBothShapes) + just_under + " ",
       std::string("reply larger than 64 MiB")},
      {"a reply of 64 MiB exactly", 200, std::string(kBothShapes) + just_under, std::nullopt},
  };
  for (const Case& c : cases) {
    for (const bool gemini : {false, true}) {
      SCOPED_TRACE(std::string(c.label) + (gemini ? " (gemini)" : " (openai)"));
      HttpServer fake;
      fake.set_default(Reply::full(c.status, c.body));
      AiProviderConfig p = test::test_provider("P", gemini ? "google" : "openai", fake.url("/v1"));
      p.api_key = key;
      p.timeout_secs = 300;  // a bound for a loaded machine; the replies come at once
      test::LogCapture capture;
      AppResult<std::string> reply = chat_with_provider(p, AiBrainConfig{}, user_hi());
      fake.stop();
      const std::string log = capture.take();
      if (!c.quoted) {
        ASSERT_TRUE(reply.ok()) << reply.error().message;
        EXPECT_EQ(reply.value(), "ok");
        continue;
      }
      ASSERT_FALSE(reply.ok());
      // A status of 200 that still fails is a parse failure here, and parse failures log nothing.
      if (c.status == 200) {
        EXPECT_EQ(reply.error().message,
                  (gemini ? "Failed to parse Gemini response: " : "Failed to parse response: ") + *c.quoted);
        EXPECT_EQ(log, "");
        continue;
      }
      // For an error status, the answer and the WARN line share everything after the adapter's own
      // prefix.
      const std::string tail = std::to_string(c.status) + "): " + *c.quoted;
      EXPECT_EQ(reply.error().message, (gemini ? "Gemini chat failed (HTTP " : "Chat completion failed (HTTP ") + tail);
      const std::string warn = std::string(" WARN vyr_desktop::ai_brain: ") +
                               (gemini ? "Gemini chat failed (HTTP " : "OpenAI-compatible chat failed (HTTP ") + tail + "\n";
      EXPECT_TRUE(log.ends_with(warn)) << log.substr(0, 300);
      // The WARN line is the only line logged, so the capture's single newline is its last byte.
      EXPECT_EQ(log.find('\n'), log.size() - 1) << "one line";
      // Even the key's first five bytes are absent, so the mask was applied before the cut at
      // 2,000 bytes and left no fragment.
      EXPECT_EQ(log.find(key.substr(0, 5)), std::string::npos) << "no part of the key";
    }
  }
}

// A provider may echo the key raw, percent-encoded for a query, or inside a JSON string, where any
// character may stand escaped: every spelling is masked, and only the key's.
TEST(ChatRouterMask, TheKeyIsMaskedInEverySpellingItMayTake) {
  // Each key holds a character that takes another form when JSON-escaped or percent-encoded.
  const std::string slash = "sk-a/b", plus = "sk-a+b", quote = "sk-a\"b", wide = "sk-\xC3\xA9\xF0\x9F\x98\x80";
  // The cases show that masking is exact. A different letter, half a surrogate pair, a capital U
  // escape or a truncated escape leaves the text as it was. Hex digits match in either case, forms
  // may be mixed within one occurrence, and an empty key masks nothing.
  const struct {
    const char* label;
    std::string key;
    std::string text;
    std::string expected;
  } cases[] = {
      {"'/' raw", slash, "key=sk-a/b.", "key=********."},
      {"'/' escaped", slash, R"({"k":"sk-a\/b"})", R"({"k":"********"})"},
      {"'/' percent-encoded", slash, "key=sk-a%2Fb", "key=********"},
      {"'+' raw", plus, "sk-a+b", "********"},
      {"'+' escaped", plus, R"(sk-a\u002Bb)", "********"},
      {"'+' percent-encoded", plus, "sk-a%2Bb", "********"},
      {"'\"' raw", quote, "(sk-a\"b)", "(********)"},
      {"'\"' escaped", quote, R"("sk-a\"b")", R"("********")"},
      {"'\"' percent-encoded", quote, "sk-a%22b", "********"},
      {"non-ASCII raw", wide, "sk-\xC3\xA9\xF0\x9F\x98\x80!", "********!"},
      {"non-ASCII escaped, a surrogate pair beyond U+FFFF", wide, R"(sk-\u00e9\ud83d\ude00!)", "********!"},
      {"non-ASCII percent-encoded", wide, "sk-%C3%A9%F0%9F%98%80", "********"},
      {"hex digits in either case, mixed", wide, R"(sk-\u00E9\uD83d\udE00)", "********"},
      {"every character escaped", slash, R"(\u0073\u006B\u002D\u0061\u002f\u0062)", "********"},
      {"raw and escaped mixed", slash, R"(\u0073k-a\/b)", "********"},
      {"a backslash, escaped or raw", "a\\b", R"(a\\b a\b a\u005Cb)", "******** ******** ********"},
      {"control characters, short or long", "a\tb\nc\bd\fe\rf", R"(a\tb\u000Ac\bd\u000ce\rf)", "********"},
      {"twice, escaped then raw", slash, R"(sk-a\/b sk-a/b)", "******** ********"},
      {"another letter", wide, R"(sk-\u00e8\ud83d\ude00)", R"(sk-\u00e8\ud83d\ude00)"},
      {"half a surrogate pair", wide, R"(sk-\u00e9\ud83d)", R"(sk-\u00e9\ud83d)"},
      {"a capital U is no escape", slash, R"(sk-a\U002Fb)", R"(sk-a\U002Fb)"},
      {"an escape cut short", slash, R"(sk-a\u002)", R"(sk-a\u002)"},
      {"an empty key masks nothing", "", "sk-a/b", "sk-a/b"},
  };
  // Every spelling found is replaced by eight asterisks, and all other text is kept.
  for (const auto& c : cases) EXPECT_EQ(mask_key_in_text(c.text, c.key), c.expected) << c.label;
}

TEST(ChatRouterLog, NamesTheAdapterFirstAndCountsReplyBytes) {
  for (const bool gemini : {false, true}) {
    SCOPED_TRACE(gemini ? "gemini" : "openai");
    HttpServer fake;
    // The decoded reply is h, two bytes, then llo: six bytes in all. The INFO lines below expect
    // 6, so the count is of bytes.
    fake.set_default(Reply::full(
        200, R"({"choices":[{"message":{"content":"h\u00e9llo"}}],"candidates":[{"content":{"parts":[{"text":"h\u00e9llo"}]}}]})"));
    AiProviderConfig p = test::test_provider("Work", gemini ? "google" : "openai", fake.url("/v1"));
    test::LogCapture capture;
    log::init(false, log::Level::Debug);
    AppResult<std::string> reply = chat_with_provider(p, AiBrainConfig{}, user_hi());
    // A second call with a time-out of 0 shows that the routing line is logged before the time-out
    // ends the call.
    p.timeout_secs = 0;
    AppResult<std::string> timed_out = chat_with_provider(p, AiBrainConfig{}, user_hi());
    const std::string log = capture.take();
    log::init(false, log::Level::Info);
    ASSERT_TRUE(reply.ok());
    EXPECT_EQ(reply.value(), "h\xC3\xA9llo");
    const std::string routing = gemini ? "DEBUG vyr_desktop::ai_brain: Routing chat to Gemini adapter: Work\n"
                                       : "DEBUG vyr_desktop::ai_brain: Routing chat to OpenAI-compatible adapter: Work\n";
    const std::string success = gemini ? " INFO vyr_desktop::ai_brain: Gemini chat succeeded: 6 chars returned\n"
                                       : " INFO vyr_desktop::ai_brain: Chat completion succeeded: 6 chars returned\n";
    const std::size_t first = log.find(routing);
    ASSERT_NE(first, std::string::npos) << log;
    EXPECT_LT(first, log.find(success));
    EXPECT_NE(log.find(routing, first + 1), std::string::npos) << "also logged when a time-out of 0 fails at once";
  }
}

// The key appears inside the content, yet a successful reply comes back untouched, spaces and
// newline included. Masking applies only to failure texts.
TEST(ChatRouterReply, SuccessfulReplyIsReturnedUnchangedEvenWhenItHoldsTheKey) {
  HttpServer fake;
  fake.set_default(Reply::full(200, R"({"choices":[{"message":{"content":"  use ollama here \n"}}]})"));
  AiProviderConfig p = test::test_provider("P", "openai", fake.url("/v1"));
  p.api_key = "ollama";
  AppResult<std::string> reply = chat_with_provider(p, AiBrainConfig{}, user_hi());
  ASSERT_TRUE(reply.ok());
  EXPECT_EQ(reply.value(), "  use ollama here \n");
}

}  // namespace
}  // namespace vyr
