// Finding the tool call in a model's reply: a pure function over the reply text.
#include "agents/tool_call.h"

#include <gtest/gtest.h>

#include <string>

namespace vyr {
namespace {

using nlohmann::json;

// The three spaces are spelled as raw UTF-8 bytes so the reply holds them exactly. The cases below
// show that kNbsp and kIdeographicSpace may pad a call line, while a line starting with
// kZeroWidthSpace is not a call.
const std::string kNbsp = "\xC2\xA0";
const std::string kIdeographicSpace = "\xE3\x80\x80";
const std::string kZeroWidthSpace = "\xE2\x80\x8B";

// Each reply here yields a call. Lines that are not a call are passed over, and a tool name keeps
// its spaces and letter case. A params that is missing, null, an array or empty comes back as an
// empty object.
TEST(FindToolCall, TakesTheFirstLineThatIsOneObjectNamingATool) {
  struct Case {
    const char* name;
    std::string reply;
    std::string tool;
    json params;
  };
  const Case cases[] = {
      {"padded with Unicode white space, CR LF", "Sure.\r\n" + kNbsp + kIdeographicSpace + R"({"tool":"x","params":{"a":1}})" + kNbsp + "\r\nbye",
       "x", {{"a", 1}}},
      {"first of two call lines, done included", "{\"tool\":\"git_status\"}\n{\"tool\":\"done\"}", "git_status", json::object()},
      {"name kept as written", R"({"tool":" DONE ","params":{}})", " DONE ", json::object()},
      {"lines that are no call are skipped", "{\"tool\":5}\n{}\n{\"tool\":\"y\"}", "y", json::object()},
      {"params an array", R"({"tool":"x","params":[1]})", "x", json::object()},
      {"params null", R"({"tool":"x","params":null})", "x", json::object()},
      {"params empty", R"({"tool":"x","params":{}})", "x", json::object()},
      {"no params", R"({"tool":"x"})", "x", json::object()},
      {"last line without LF", "text\n{\"tool\":\"z\",\"params\":{\"k\":\"v\"}}", "z", {{"k", "v"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto call = find_tool_call(c.reply);
    ASSERT_TRUE(call.has_value());
    EXPECT_EQ(call->tool, c.tool);
    EXPECT_EQ(call->params, c.params);
    // This holds for every accepted case, including those whose params was not an object, so a
    // caller may index params without checking its type.
    EXPECT_TRUE(call->params.is_object());
  }
}

// The nested-bracket case must also come back empty rather than produce a call. A depth of 100,000
// is far beyond what the reply can hold as one valid object.
TEST(FindToolCall, FindsNothingInLinesThatAreNotExactlyOneCall) {
  // The brackets are only opened, never closed, and are placed as the value inside params.
  const std::string deep = std::string(100000, '[');
  struct Case {
    const char* name;
    std::string reply;
  };
  const Case cases[] = {
      {"prose", "I will look at the repository first."},
      {"zero width space first", kZeroWidthSpace + R"({"tool":"x"})"},
      {"tool not a string", R"({"tool":5})"},
      {"empty object", "{}"},
      {"call followed by text", R"({"tool":"x"} and then)"},
      {"two objects on one line", R"({"tool":"x"} {"tool":"y"})"},
      {"pretty-printed", "{\n  \"tool\": \"x\"\n}"},
      {"trailing comma", R"({"tool":"x",})"},
      {"comment", R"({"tool":"x" /* c */})"},
      {"lone surrogate", R"({"tool":"\ud800"})"},
      {"100,000 nested brackets", "{\"tool\":\"x\",\"params\":{\"connection\":" + deep + "}"},
      {"empty", ""},
  };
  // The case name goes into the failure message because each case checks only one expression.
  for (const Case& c : cases) EXPECT_FALSE(find_tool_call(c.reply).has_value()) << c.name;
}

}  // namespace
}  // namespace vyr
