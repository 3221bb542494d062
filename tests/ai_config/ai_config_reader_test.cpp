/*
 * Tests read_ai_config_text and read_ai_config_value, which turn JSON text or an already parsed
 * nlohmann value into an AiBrainConfig or an error string. Most cases change one piece of kValid
 * through with(). text_error strips the position tail, so error kinds are compared apart from
 * where they occur. Other cases cover which forms are accepted, how refusals are worded, syntax
 * faults with their exact position, errors that never quote string contents, and deep nesting
 * under an unknown key.
 */
#include "ai_config/ai_config_reader.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "base/json_read.h"

namespace vyr {
namespace {

// A valid file; the cases below change one bit of it.
const std::string kValid = R"({
  "providers": [
    {
      "name": "main",
      "provider": "openai",
      "api_base": "https://api.openai.com/v1",
      "api_key": "sk-PLAIN",
      "model": "gpt-4o",
      "max_tokens": 4096,
      "temperature": 0.7,
      "timeout_secs": 60
    }
  ],
  "active": "main",
  "fallback_chain": ["main"],
  "system_prompt": "Be brief.",
  "max_iterations": 50,
  "auto_approve": false
})";

// Replaces only the first match of from. If the anchor is missing, the test fails and kValid comes
// back unchanged, so a typo cannot pass unnoticed.
std::string with(std::string_view from, std::string_view to) {
  std::string text = kValid;
  const std::size_t at = text.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  if (at != std::string::npos) text.replace(at, from.size(), to);
  return text;
}

// The error without its " at line L column C" tail (checked separately).
std::string text_error(const std::string& text) {
  // The read must fail. rfind takes the last " at line ", so the position tail is cut even if the
  // message contains that phrase earlier.
  AiConfigRead read = read_ai_config_text(text);
  EXPECT_FALSE(read.config);
  const std::size_t at = read.error.rfind(" at line ");
  EXPECT_NE(at, std::string::npos) << read.error;
  return read.error.substr(0, at);
}

TEST(AiConfigReader, ReadsEveryFieldOfAValidFile) {
  AiConfigRead read = read_ai_config_text(kValid);
  ASSERT_TRUE(read.config) << read.error;
  const AiBrainConfig& c = *read.config;
  ASSERT_EQ(c.providers.size(), 1u);
  EXPECT_EQ(c.providers[0], (AiProviderConfig{"main", "openai", "https://api.openai.com/v1", "sk-PLAIN", "gpt-4o",
                                               4096, 0.7, 60}));
  EXPECT_EQ(c.active, "main");
  EXPECT_EQ(c.fallback_chain, std::vector<std::string>{"main"});
  EXPECT_EQ(c.system_prompt, "Be brief.");
  EXPECT_EQ(c.max_iterations, 50u);
  EXPECT_FALSE(c.auto_approve);
}

// Unknown keys are ignored at both levels, even with duplicate keys inside their nested values.
// Temperature takes any number, including an integer, a negative or one beyond u64. Counts accept
// their type's largest value, lists may be empty, and trailing JSON white space is allowed.
TEST(AiConfigReader, AcceptsWhatTheRulesAllow) {
  const struct {
    const char* name;
    std::string text;
  } cases[] = {
      {"unknown keys at both levels, nested ones unchecked",
       with(R"("name": "main",)", R"("id": 7, "x": {"a": 1, "a": [null]}, "name": "main",)")},
      {"temperature as an integer", with("0.7", "1")},
      {"temperature negative", with("0.7", "-3")},
      {"temperature beyond 2^64", with("0.7", "18446744073709551616")},
      {"largest u32", with("4096", "4294967295")},
      {"largest u64", with(R"("max_iterations": 50)", R"("max_iterations": 18446744073709551615)")},
      {"empty lists", with(R"(["main"])", "[]")},
      {"trailing JSON whitespace", kValid + " \n\t\r\n"},
  };
  for (const auto& c : cases) {
    AiConfigRead read = read_ai_config_text(c.text);
    EXPECT_TRUE(read.config) << c.name << ": " << read.error;
  }
  // A temperature beyond 2^64 is read as the nearest double, not refused.
  EXPECT_DOUBLE_EQ(read_ai_config_text(with("0.7", "18446744073709551616")).config->providers[0].temperature,
                   18446744073709551616.0);
}

// The first fault in document order is reported, so "active": 5 gives a type error before the
// missing providers. A whole number written with a fraction or exponent is refused as a float (5e1
// shows as 50.0), and a number beyond u64 is read as a float. Literals like 5, -5 and true are
// quoted in the error, string contents never are, and duplicate key names are shown with escapes.
TEST(AiConfigReader, RefusesWithTheReaderTexts) {
  const struct {
    const char* name;
    std::string text;
    std::string error;
  } cases[] = {
      {"empty object", "{}", "missing field `providers`"},
      {"provider key missing", with(R"("timeout_secs": 60)", R"("other": 60)"), "missing field `timeout_secs`"},
      {"type error before a missing field", R"({"active": 5})", "invalid type: integer `5`, expected a string"},
      {"duplicate key", with(R"("active": "main",)", R"("active": "main", "active": "b",)"),
       "duplicate field `active`"},
      {"duplicate unknown key", with(R"("active": "main",)", R"("x": 1, "active": "main", "x": 2,)"),
       "duplicate field `x`"},
      {"duplicate key with a line feed, escaped", with(R"("active": "main",)", R"("a\n": 1, "a\n": 2, "active": "main",)"),
       "duplicate field `a\\n`"},
      {"duplicate key in a provider", with(R"("model": "gpt-4o",)", R"("model": "gpt-4o", "model": "o",)"),
       "duplicate field `model`"},
      {"whole number written with a fraction", with(R"("max_iterations": 50)", R"("max_iterations": 50.0)"),
       "invalid type: floating point `50.0`, expected u64"},
      {"whole number written with an exponent", with(R"("max_iterations": 50)", R"("max_iterations": 5e1)"),
       "invalid type: floating point `50.0`, expected u64"},
      {"negative count", with(R"("max_iterations": 50)", R"("max_iterations": -5)"),
       "invalid value: integer `-5`, expected u64"},
      {"beyond u64", with(R"("max_iterations": 50)", R"("max_iterations": 18446744073709551616)"),
       "invalid type: " + json_read::found_float(18446744073709551616.0) + ", expected u64"},
      {"beyond u32", with("4096", "4294967296"), "invalid value: integer `4294967296`, expected u32"},
      {"key as a number", with(R"("sk-PLAIN")", "5"), "invalid type: integer `5`, expected a string"},
      {"key as null", with(R"("sk-PLAIN")", "null"), "invalid type: null, expected a string"},
      {"string where a list stands, content hidden", with(R"(["main"])", R"("sk-1")"),
       "invalid type: string, expected a sequence"},
      {"list element not a string", with(R"(["main"])", R"(["main", true])"),
       "invalid type: boolean `true`, expected a string"},
      {"providers as a map", with(R"("providers": [)", R"("providers": {"a": [)"),
       "invalid type: map, expected a sequence"},
      {"provider entry not an object", R"({"providers": [["x"]]})",
       "invalid type: sequence, expected struct AiProviderConfig"},
      {"root not an object", "[]", "invalid type: sequence, expected struct AiBrainConfig"},
      {"root a string", R"("sk-SECRET")", "invalid type: string, expected struct AiBrainConfig"},
      {"flag as text", with("false", R"("false")"), "invalid type: string, expected a boolean"},
      {"temperature as text", with("0.7", R"("0.7")"), "invalid type: string, expected f64"},
  };
  for (const auto& c : cases) EXPECT_EQ(text_error(c.text), c.error) << c.name;
}

// The syntax faults themselves are json_read's (tests/base/json_read_test.cpp); the reader adds the
// refusal of a byte-order mark and keeps the exact position.
TEST(AiConfigReader, SyntaxFaultsComeFromTheSharedParse) {
  EXPECT_EQ(read_ai_config_text("\xEF\xBB\xBF" + kValid).error, "expected value at line 1 column 1");
  // kValid has no final newline, so the added "x" sits at column 2 of its last line, after the
  // closing brace; that line number is the newline count plus one.
  const std::size_t last_line = static_cast<std::size_t>(std::count(kValid.begin(), kValid.end(), '\n')) + 1;
  EXPECT_EQ(read_ai_config_text(kValid + "x").error,
            "trailing characters at line " + std::to_string(last_line) + " column 2");
  // 1e400 overflows a double and is refused as a syntax fault; only the prefix is checked, since
  // the column depends on where the number sits.
  const std::string overflow = read_ai_config_text(with("0.7", "1e400")).error;
  EXPECT_TRUE(overflow.starts_with("number out of range at line ")) << overflow;
}

TEST(AiConfigReader, NoErrorTextHoldsAStringOfTheInput) {
  // Each text puts a key-like string where the fault is found: after another string, as a
  // wrong-typed value, unquoted, or unterminated. The error must exist and must not quote it.
  for (const std::string& text : {with(R"("sk-PLAIN")", R"("sk-PLAIN" "sk-NEXT")"),
                                  with(R"("max_tokens": 4096)", R"("max_tokens": "sk-PLAIN")"),
                                  with(R"("sk-PLAIN")", "sk-PLAIN"), std::string(R"({"providers": "sk-PLAIN)")}) {
    const std::string error = read_ai_config_text(text).error;
    EXPECT_FALSE(error.empty());
    EXPECT_EQ(error.find("sk-"), std::string::npos) << error;
  }
}

// A parsed value follows the same rules as text but has no position to report. A valid value must
// give the same config as reading kValid from text.
TEST(AiConfigReader, ParsedValuesFollowTheSameRulesWithoutPosition) {
  using nlohmann::json;
  AiConfigRead ok = read_ai_config_value(json::parse(kValid));
  ASSERT_TRUE(ok.config) << ok.error;
  EXPECT_EQ(*ok.config, *read_ai_config_text(kValid).config);

  const struct {
    const char* name;
    json value;
    const char* error;
  } cases[] = {
      {"empty object", json::object(), "missing field `providers`"},
      {"providers as a string", json::parse(R"({"providers": "sk-1"})"), "invalid type: string, expected a sequence"},
      {"not an object", json::parse("5"), "invalid type: integer `5`, expected struct AiBrainConfig"},
      {"null", json(), "invalid type: null, expected struct AiBrainConfig"},
      {"whole float", json::parse(with(R"("max_iterations": 50)", R"("max_iterations": 50.0)")),
       "invalid type: floating point `50.0`, expected u64"},
      {"negative", json::parse(with("4096", "-1")), "invalid value: integer `-1`, expected u32"},
  };
  for (const auto& c : cases) {
    AiConfigRead read = read_ai_config_value(c.value);
    EXPECT_FALSE(read.config) << c.name;
    EXPECT_EQ(read.error, c.error) << c.name;
  }
  // A value built in code may hold a non-negative signed integer.
  json built = json::parse(kValid);
  // Holds a signed 7, which text parsing would store as unsigned; it is still accepted as u64.
  built["max_iterations"] = static_cast<std::int64_t>(7);
  EXPECT_EQ(read_ai_config_value(built).config->max_iterations, 7u);
}

TEST(AiConfigReader, DeepNestingUnderAnUnknownKeyIsSkippedWithoutRecursion) {
  // 100000 levels of nested arrays: the reader must skip them under an unknown key, in both the
  // text and the value path, without recursing once per level.
  const std::string deep = std::string(100000, '[') + std::string(100000, ']');
  AiConfigRead read = read_ai_config_text(with(R"("active": "main",)", R"("deep": )" + deep + R"(, "active": "main",)"));
  EXPECT_TRUE(read.config) << read.error;
  nlohmann::json value = nlohmann::json::parse(kValid);
  value["deep"] = nlohmann::json::parse(deep);
  EXPECT_TRUE(read_ai_config_value(value).config);
}

}  // namespace
}  // namespace vyr
