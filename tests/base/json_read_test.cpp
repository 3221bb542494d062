#include "base/json_read.h"

#include <functional>
#include <gtest/gtest.h>

namespace vyr::json_read {
namespace {

using nlohmann::json;

TEST(JsonFound, NamesEveryKind) {
  const std::pair<const char*, const char*> cases[] = {
      {"null", "null"},
      {"true", "boolean `true`"},
      {"false", "boolean `false`"},
      {"5", "integer `5`"},
      {"-1", "integer `-1`"},
      {"18446744073709551615", "integer `18446744073709551615`"},
      {"2.5", "floating point `2.5`"},
      {"50.0", "floating point `50.0`"},
      {"5e1", "floating point `50.0`"},
      {"-0.0", "floating point `-0.0`"},
      {"0.1", "floating point `0.1`"},
      {"1e-7", "floating point `0.0000001`"},
      {"18446744073709551616", "floating point `18446744073709552000.0`"},
      {"1e20", "floating point `100000000000000000000.0`"},
      {"1e23", "floating point `100000000000000000000000.0`"},  // not the exact binary value
      {"123.456", "floating point `123.456`"},
      {"0", "integer `0`"},
      {"0.0", "floating point `0.0`"},
      {"\"a\\\"b\\n\\t\\\\\\u001b\"", "string \"a\\\"b\\n\\t\\\\\\u{1b}\""},
      {"\"é\"", "string \"é\""},
      {"[1]", "sequence"},
      {"{}", "map"},
  };
  for (const auto& [text, expected] : cases) {
    EXPECT_EQ(found(json::parse(text), StringContent::Shown), expected) << text;
  }
}

TEST(JsonFound, ExtremeDoublesAreWrittenInFull) {
  const std::string tiny = found(json::parse("-5e-324"), StringContent::Shown);
  EXPECT_EQ(tiny, "floating point `-0." + std::string(323, '0') + "5`");
  const std::string huge = found(json::parse("1.7976931348623157e308"), StringContent::Shown);
  EXPECT_EQ(huge.size(), std::string("floating point ``").size() + 309 + 2);
  EXPECT_TRUE(huge.starts_with("floating point `17976931348623157")) << huge;
  EXPECT_EQ(huge, "floating point `17976931348623157" + std::string(292, '0') + ".0`");
}

TEST(JsonFound, HiddenStringsShowNoContent) {
  EXPECT_EQ(found(json("sk-SECRET"), StringContent::Hidden), "string");
  EXPECT_EQ(found(json(5), StringContent::Hidden), "integer `5`");
}

TEST(JsonFound, InvalidUtf8StaysValidInTheText) {
  EXPECT_EQ(found_string("a\xff", StringContent::Shown), "string \"a\xEF\xBF\xBD\"");
}

TEST(JsonReaders, AcceptAndRefuse) {
  struct Case {
    const char* input;
    std::function<void(const json&)> read;
    const char* error;  // nullptr: accepted
  };
  const auto str = [](const json& v) { read_string(v, StringContent::Shown); };
  const auto hidden = [](const json& v) { read_string(v, StringContent::Hidden); };
  const auto u64 = [](const json& v) { read_u64(v); };
  const auto u32 = [](const json& v) { read_u32(v); };
  const auto u16 = [](const json& v) { read_u16(v); };
  const auto f64 = [](const json& v) { read_f64(v); };
  const auto boolean = [](const json& v) { read_bool(v); };
  const auto list = [](const json& v) { read_string_list(v, StringContent::Shown); };
  const auto record = [](const json& v) { read_object(v, "struct AiBrainConfig", StringContent::Hidden); };
  const Case cases[] = {
      {"\"x\"", str, nullptr},
      {"5", str, "invalid type: integer `5`, expected a string"},
      {"null", str, "invalid type: null, expected a string"},
      {"1", hidden, "invalid type: integer `1`, expected a string"},
      {"true", boolean, nullptr},
      {"0", boolean, "invalid type: integer `0`, expected a boolean"},
      {"\"false\"", boolean, "invalid type: string \"false\", expected a boolean"},
      {"18446744073709551615", u64, nullptr},
      {"-1", u64, "invalid value: integer `-1`, expected u64"},
      {"2.5", u64, "invalid type: floating point `2.5`, expected u64"},
      {"\"5\"", u64, "invalid type: string \"5\", expected u64"},
      {"4294967295", u32, nullptr},
      {"4294967296", u32, "invalid value: integer `4294967296`, expected u32"},
      {"50.0", u32, "invalid type: floating point `50.0`, expected u32"},
      {"65535", u16, nullptr},
      {"65536", u16, "invalid value: integer `65536`, expected u16"},
      {"-3", f64, nullptr},
      {"1e300", f64, nullptr},
      {"\"0.5\"", f64, "invalid type: string \"0.5\", expected f64"},
      {"[]", list, nullptr},
      {"[\"a\",1]", list, "invalid type: integer `1`, expected a string"},
      {"\"a\"", list, "invalid type: string \"a\", expected a sequence"},
      {"{}", record, nullptr},
      {"\"sk-1\"", record, "invalid type: string, expected struct AiBrainConfig"},
  };
  for (const auto& c : cases) {
    const json value = json::parse(c.input);
    if (!c.error) {
      EXPECT_NO_THROW(c.read(value)) << c.input;
      continue;
    }
    try {
      c.read(value);
      ADD_FAILURE() << c.input << " was accepted";
    } catch (const ReadError& e) {
      EXPECT_EQ(std::string(e.what()), c.error) << c.input;
    }
  }
}

TEST(JsonReaders, ValuesBuiltInCodeUseSignedStorage) {
  EXPECT_EQ(read_u16(json(std::int64_t{80})), 80);
  EXPECT_THROW(read_u16(json(std::int64_t{70000})), ReadError);
  EXPECT_EQ(read_f64(json::parse("-3")), -3.0);
}

TEST(JsonTexts, FieldsAndPosition) {
  EXPECT_EQ(missing_field("providers"), "missing field `providers`");
  EXPECT_EQ(duplicate_field("name"), "duplicate field `name`");
  EXPECT_EQ(with_position(missing_field("providers"), 1, 2), "missing field `providers` at line 1 column 2");
}

}  // namespace
}  // namespace vyr::json_read
