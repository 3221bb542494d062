// ai_chat and ai_chat_stream called as the page calls them, against a local fake provider.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/ai_brain/ai_fixture.h"
#include "tests/support/log_capture.h"
#include "tests/support/http_server.h"

namespace vyr {
namespace {

using nlohmann::json;
using test::HttpServer;
using test::Reply;

// This is a minimal OpenAI-compatible reply. The commands resolve with its content JSON-encoded,
// which is why the expected answers read "answer" with its quotes.
constexpr const char* kOk = R"({"choices":[{"message":{"content":"answer"}}]})";

// This is one user message, the payload most of these tests send.
json hi() { return {{"messages", json::array({{{"role", "user"}, {"content", "hi"}}})}}; }

// Both providers are named Twin. The active name is matched with letter case kept, an empty name
// is its own rejection, and when two providers match, the first in the list is used.
TEST(ChatCommands, FindTheActiveProviderByExactName) {
  HttpServer first, second;
  first.set_default(Reply::full(200, kOk));
  second.set_default(Reply::full(200, kOk));
  struct Case {
    const char* label;
    std::string active;
    Answer expected;
  };
  const Case cases[] = {
      {"none chosen", "", Answer::rejected("No active AI provider configured. Set one in AI Brain settings.")},
      {"other letter case", "twin", Answer::rejected("Active provider 'twin' not found in provider list")},
      {"first of two with the name", "Twin", Answer::resolved(R"("answer")")},
  };
  for (const Case& c : cases) {
    // Each case runs against both commands, with a fresh Desktop, so the two commands must resolve
    // the active provider the same way.
    for (const char* command : {"ai_chat", "ai_chat_stream"}) {
      SCOPED_TRACE(std::string(c.label) + " / " + command);
      AiBrainConfig config;
      config.providers = {test::test_provider("Twin", "openai", first.url("/v1")),
                          test::test_provider("Twin", "openai", second.url("/v1"))};
      config.active = c.active;
      test::Desktop desktop(config);
      EXPECT_EQ(desktop.call(command, hi()), c.expected);
    }
  }
  // Only the third case reaches a provider, once for each of the two commands. So the first Twin
  // gets 2 requests and the second Twin none.
  EXPECT_EQ(first.requests().size(), 2u);
  EXPECT_EQ(second.requests().size(), 0u);
}

// The fake answers in queue order: a success for the first call, then a 500 for the second.
TEST(ChatCommands, StreamEmitsTheWholeReplyOnceAndOnlyOnSuccess) {
  HttpServer fake;
  fake.push(Reply::full(200, kOk));
  fake.push(Reply::full(500, "down"));
  test::Desktop desktop(test::config_with(test::test_provider("P", "openai", fake.url("/v1"))));
  EXPECT_EQ(desktop.call("ai_chat_stream", hi()), Answer::resolved(R"("answer")"));
  EXPECT_EQ(desktop.call("ai_chat_stream", hi()),
            Answer::rejected("NETWORK: Chat completion failed (HTTP 500): down"));
  const auto events = desktop.events.events();
  // The failing call emits nothing. The successful call emits its whole reply as one chat-token
  // event rather than in pieces.
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].name, "chat-token");
  EXPECT_EQ(events[0].payload.dump(), R"({"content":"answer"})");
}

TEST(ChatCommands, LogTheArgumentsMessageCountWithTheCommandsPrefix) {
  HttpServer fake;
  fake.set_default(Reply::full(200, kOk));
  test::Desktop desktop(test::config_with(test::test_provider("Work", "groq", fake.url("/v1"))));
  test::LogCapture capture;
  EXPECT_EQ(desktop.call("ai_chat", {{"messages", json::array()}}), Answer::resolved(R"("answer")"));
  EXPECT_EQ(desktop.call("ai_chat_stream", hi()), Answer::resolved(R"("answer")"));
  const std::string log = capture.take();
  // The count is the length of the argument's messages array: 0 for the empty array sent to
  // ai_chat, and 1 for hi() sent to ai_chat_stream.
  EXPECT_NE(log.find(" INFO vyr_desktop::ai_brain: ai_chat: routing 0 messages to provider 'Work' (groq)\n"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find(" INFO vyr_desktop::ai_brain: ai_chat_stream: routing 1 messages to provider 'Work' (groq)\n"),
            std::string::npos)
      << log;
  // The system prompt the router adds is sent, not counted.
  EXPECT_NE(fake.requests()[0].body.find(R"("role":"system")"), std::string::npos);
}

// Down points at a port that refuses connections, and Up is listed in fallback_chain. Yet the
// answer is Down's network error.
TEST(ChatCommands, FallbackChainIsNeverTried) {
  HttpServer working;
  working.set_default(Reply::full(200, kOk));
  AiBrainConfig config = test::config_with(
      test::test_provider("Down", "openai", "http://127.0.0.1:" + std::to_string(HttpServer::refused_port())));
  config.providers.push_back(test::test_provider("Up", "openai", working.url("/v1")));
  config.fallback_chain = {"Up"};
  test::Desktop desktop(config);
  const Answer answer = desktop.call("ai_chat", hi());
  EXPECT_FALSE(answer.ok);
  EXPECT_TRUE(answer.text.starts_with("NETWORK: Network error: ")) << answer.text;
  // connections() counts accepted connections, so zero shows that Up was never contacted.
  EXPECT_EQ(working.connections(), 0u);
}

TEST(ChatMessagesArgument, ReadsObjectsAndPairsWithTheReadersTexts) {
  HttpServer fake;
  fake.set_default(Reply::full(200, kOk));
  // The expected sent arrays hold no system message, so this configuration must add none before
  // the argument's messages.
  test::Desktop desktop(test::config_with(test::test_provider("P", "openai", fake.url("/v1")), ""));
  const std::string prefix = "invalid args `messages` for command `ai_chat`: ";
  struct Case {
    const char* payload;
    std::string rejection;  // empty: accepted
    const char* sent = "";  // the messages array as sent, when accepted
  };
  // A message may be an object, whose extra fields are dropped, or a two-element [role, content]
  // array. Every other shape is refused with a text naming the key, the command and the fault.
  const Case cases[] = {
      {R"({"messages":[{"role":"user","content":"a","name":"x"},["assistant","b"]]})", "",
       R"([{"content":"a","role":"user"},{"content":"b","role":"assistant"}])"},
      {R"({"messages":[{"role":"user"}]})", prefix + "missing field `content`"},
      {R"({"messages":[{"content":"a"}]})", prefix + "missing field `role`"},
      {R"({"messages":[{"role":"user","content":null}]})", prefix + "invalid type: null, expected a string"},
      {R"({"messages":[{"role":5}]})", prefix + "invalid type: integer `5`, expected a string"},
      {R"({"messages":[["user","a","b"]]})", prefix + "invalid length 3, expected struct ChatMessage with 2 elements"},
      {R"({"messages":[["user"]]})", prefix + "invalid length 1, expected struct ChatMessage with 2 elements"},
      {R"({"messages":[5]})", prefix + "invalid type: integer `5`, expected struct ChatMessage"},
      {R"({"messages":{"role":"user"}})", prefix + "invalid type: map, expected a sequence"},
      {R"({"message":[]})", prefix + "command ai_chat missing required key messages"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.payload);
    const Answer answer = desktop.call("ai_chat", json::parse(c.payload));
    if (c.rejection.empty()) {
      EXPECT_EQ(answer, Answer::resolved(R"("answer")"));
      ASSERT_FALSE(fake.requests().empty());
      // The expected text shows the keys sorted (content before role) and name dropped. An array
      // message is turned into the same object form.
      EXPECT_NE(fake.requests().back().body.find(std::string("\"messages\":") + c.sent), std::string::npos)
          << fake.requests().back().body;
    } else {
      EXPECT_EQ(answer, Answer::rejected(c.rejection));
    }
  }
  // Of the ten cases only the first is accepted, so the fake has seen exactly one request.
  EXPECT_EQ(fake.requests().size(), 1u) << "a refused argument never reaches the provider";
}

}  // namespace
}  // namespace vyr
