/*
 * Tests the json_read helpers. found() and found_string() word a value's kind for error texts, the
 * read_* functions turn a json value into one C++ type or throw ReadError worded that way, and the
 * lenient_* functions give a member only when it has the wanted kind. parse_json_text and
 * sax_parse_text parse text under size and depth limits and report faults with a line and column.
 * Strings are worded either Shown, with escaped contents, or Hidden, with only their kind; every
 * parse fault is checked to carry none of the input's content.
 */
#include "base/json_read.h"

#include <functional>
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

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

// The smallest subnormal is written with 323 zeros after the point before its 5, and the largest
// finite double as 309 integer digits, 17 significant then 292 zeros, plus ".0", which the size
// check counts as 2.
TEST(JsonFound, ExtremeDoublesAreWrittenInFull) {
  const std::string tiny = found(json::parse("-5e-324"), StringContent::Shown);
  EXPECT_EQ(tiny, "floating point `-0." + std::string(323, '0') + "5`");
  const std::string huge = found(json::parse("1.7976931348623157e308"), StringContent::Shown);
  EXPECT_EQ(huge.size(), std::string("floating point ``").size() + 309 + 2);
  EXPECT_TRUE(huge.starts_with("floating point `17976931348623157")) << huge;
  EXPECT_EQ(huge, "floating point `17976931348623157" + std::string(292, '0') + ".0`");
}

// Hidden drops only a string's contents; every other kind still shows its value.
TEST(JsonFound, HiddenStringsShowNoContent) {
  EXPECT_EQ(found(json("sk-SECRET"), StringContent::Hidden), "string");
  EXPECT_EQ(found(json(5), StringContent::Hidden), "integer `5`");
}

TEST(JsonFound, InvalidUtf8StaysValidInTheText) {
  // The stray 0xFF byte is replaced inside the quotes, so the error text is still valid UTF-8.
  EXPECT_EQ(found_string("a\xff", StringContent::Shown), "string \"a\xEF\xBF\xBD\"");
}

// Each refusal throws ReadError with the full text as what(). The wrong JSON kind gives "invalid
// type", while the right kind out of range, such as -1 for u64 or 65536 for u16, gives "invalid
// value"; 50.0 is refused as a u32 because it parsed as floating point.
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
  // The words given to read_object become the "expected" part of its message; with Hidden a string
  // shows up only as "string".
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

// Values built from int64_t are stored signed, unlike parsed non-negative numbers, yet read_u16
// still accepts 80 and range-checks 70000; read_f64 accepts an integer as well.
TEST(JsonReaders, ValuesBuiltInCodeUseSignedStorage) {
  EXPECT_EQ(read_u16(json(std::int64_t{80})), 80);
  EXPECT_THROW(read_u16(json(std::int64_t{70000})), ReadError);
  EXPECT_EQ(read_f64(json::parse("-3")), -3.0);
}

// lenient_member<T> gives the value only when the member exists with exactly T's kind, with no
// conversion, so -5, 2.5, 1e3 and null yield no count; find_member reports presence whatever the
// kind.
TEST(JsonLenientMember, TheMemberOfItsKindElseAbsent) {
  // One record holding each kind; a key names the member looked up.
  const json record = json::parse(R"({"s":"x","empty":"","t":true,"f":false,"n":5,"max":18446744073709551615,
      "neg":-5,"half":2.5,"e":1e3,"null":null,"list":["x"],"map":{"s":"x"}})");
  struct Case {
    const char* key;
    std::optional<std::string> text;
    std::optional<bool> boolean;
    std::optional<std::uint64_t> count;
  };
  const Case cases[] = {
      {"s", "x", {}, {}},
      {"empty", "", {}, {}},
      {"t", {}, true, {}},
      {"f", {}, false, {}},
      {"n", {}, {}, 5},
      {"max", {}, {}, UINT64_MAX},
      {"neg", {}, {}, {}},
      {"half", {}, {}, {}},
      {"e", {}, {}, {}},
      {"null", {}, {}, {}},
      {"list", {}, {}, {}},
      {"map", {}, {}, {}},
      {"missing", {}, {}, {}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(lenient_member<std::string>(record, c.key), c.text) << c.key;
    EXPECT_EQ(lenient_member<bool>(record, c.key), c.boolean) << c.key;
    EXPECT_EQ(lenient_member<std::uint64_t>(record, c.key), c.count) << c.key;
    EXPECT_EQ(find_member(record, c.key) != nullptr, std::string_view(c.key) != "missing") << c.key;
  }
  // Not an object: nothing is found, whatever it holds.
  for (const char* text : {"null", "\"s\"", "[\"s\"]", "5"}) {
    // A non-object finds nothing even when it holds the key as a string or an array element.
    EXPECT_EQ(find_member(json::parse(text), "s"), nullptr) << text;
    EXPECT_EQ(lenient_member<std::string>(json::parse(text), "s"), std::nullopt) << text;
  }
  // A value built in code keeps a non-negative integer in signed storage.
  EXPECT_EQ(lenient_member<std::uint64_t>(json{{"n", std::int64_t{7}}}, "n"), 7u);
  // -7 built as int64_t is no count, while 7 built the same way is one.
  EXPECT_EQ(lenient_member<std::uint64_t>(json{{"n", std::int64_t{-7}}}, "n"), std::nullopt);
}

// lenient_string_list keeps only the string elements, in order, dropping numbers, null and nested
// containers but keeping the empty string.
TEST(JsonLenientMember, TheStringElementsOfAnArrayMember) {
  const json record = json::parse(R"({"list":["a",1,"",null,["b"],{"c":"d"},"e"],"none":[1,true],"empty":[],
      "s":"x","map":{"list":["z"]}})");
  const struct {
    const char* key;
    std::vector<std::string> strings;
  } cases[] = {
      {"list", {"a", "", "e"}}, {"none", {}}, {"empty", {}}, {"s", {}}, {"map", {}}, {"missing", {}},
  };
  // A member that is not an array, a key only found nested, or a missing key each give an empty
  // list.
  for (const auto& c : cases) EXPECT_EQ(lenient_string_list(record, c.key), c.strings) << c.key;
  // Neither a non-object nor a key differing only in case yields anything.
  for (const char* text : {"null", R"(["list"])", R"({"List":["a"]})"}) {
    EXPECT_TRUE(lenient_string_list(json::parse(text), "list").empty()) << text;
  }
}

// with_position appends " at line L column C" to any fault text.
TEST(JsonTexts, FieldsAndPosition) {
  EXPECT_EQ(missing_field("providers"), "missing field `providers`");
  EXPECT_EQ(duplicate_field("name"), "duplicate field `name`");
  EXPECT_EQ(with_position(missing_field("providers"), 1, 2), "missing field `providers` at line 1 column 2");
}

// --- Parsing text ---------------------------------------------------------------------------

// A JSON text of `depth` nested arrays around 1.
std::string nested(std::size_t depth) { return std::string(depth, '[') + "1" + std::string(depth, ']'); }

TEST(JsonTextParse, FaultsInOurWordsWithTheirPosition) {
  const std::string valid = "{\n  \"a\": [1, 2],\n  \"b\": \"text\"\n}";
  const struct {
    const char* name;
    std::string text;
    std::string fault;
    TextLimits limits = {};
  } cases[] = {
      {"empty text", "", "EOF while parsing a value at line 1 column 1"},
      {"whitespace only", " \n ", "EOF while parsing a value at line 2 column 2"},
      {"truncated", valid.substr(0, valid.find("\"b\"")), "EOF while parsing a value at line 3 column 3"},
      {"unknown word", " \n  x", "expected value at line 2 column 3"},
      {"misspelt literal", "{\n  \"a\": tru\n}", "expected value at line 2 column 11"},
      {"trailing text", valid + "x", "trailing characters at line 4 column 2"},
      {"second value", valid + " {}", "trailing characters at line 4 column 3"},
      {"number overflow", "[1, 1e400]", "number out of range at line 1 column 9"},
      {"unclosed string", "{\"key\": \"sk-SECRET", "invalid string at line 1 column 19"},
      {"raw control character in a string", "[\"a\tb\"]", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 4"},
      {"bad escape", R"(["a\qb"])", "invalid string at line 1 column 5"},
      {"lone minus", "[-]", "invalid number at line 1 column 3"},
      {"comma before a bracket", "[1,]", "syntax error at line 1 column 4"},
      {"the input's words do not choose the fault", "\"unexpected end of input", "invalid string at line 1 column 25"},
      {"byte-order mark refused", "\xEF\xBB\xBF{}", "expected value at line 1 column 1", {.refuse_byte_order_mark = true}},
      {"too long", "[1, 2]", "text longer than 5 bytes at line 1 column 6", {.max_bytes = 5}},
      {"too deep", "[[[1]]]", "nesting deeper than 2 levels at line 1 column 3", {.max_depth = 2}},
      {"too deep by default", nested(kTextMaxDepth + 1),
       "nesting deeper than " + std::to_string(kTextMaxDepth) + " levels at line 1 column " +
           std::to_string(kTextMaxDepth + 1)},
  };
  // Every fault is also searched for "sk-", so the unclosed string's contents never reach the
  // text.
  for (const auto& c : cases) {
    const Result<json> parsed = parse_json_text(c.text, c.limits);
    ASSERT_FALSE(parsed.ok()) << c.name;
    EXPECT_EQ(parsed.error(), c.fault) << c.name;
    EXPECT_EQ(parsed.error().find("sk-"), std::string::npos) << c.name;
  }
}

// A key given twice keeps its last value, a leading byte-order mark is skipped unless refused, and
// both limits are inclusive: 6 bytes under max_bytes 6 and depth 3 under max_depth 3 are accepted.
TEST(JsonTextParse, ReadsWhatTheLimitsAllow) {
  const struct {
    const char* name;
    std::string text;
    json value;
    TextLimits limits = {};
  } cases[] = {
      {"object with surrounding whitespace", " \t{\"a\": [1, \"x\"]}\r\n", json{{"a", {1, "x"}}}},
      {"a key given twice keeps the last value", R"({"a": 1, "a": 2})", json{{"a", 2}}},
      {"byte-order mark skipped unless refused", "\xEF\xBB\xBF[true]", json::array({true})},
      {"exactly the size limit", "[1, 2]", json::array({1, 2}), {.max_bytes = 6}},
      {"exactly the depth limit", "[[[1]]]", json::parse("[[[1]]]"), {.max_depth = 3}},
      {"the default depth", nested(kTextMaxDepth), json::parse(nested(kTextMaxDepth))},
  };
  for (const auto& c : cases) {
    const Result<json> parsed = parse_json_text(c.text, c.limits);
    ASSERT_TRUE(parsed.ok()) << c.name << ": " << parsed.error();
    EXPECT_EQ(parsed.value(), c.value) << c.name;
  }
  // Built and freed without recursion (comparing it would recurse).
  EXPECT_TRUE(parse_json_text(nested(100000), {.max_depth = kNoDepthLimit}).ok());
}

// Stops at the first string it sees.
class StopAtString final : public JsonSax {
 public:
  // Every callback but string returns true to go on, so the parse ends at the first string value;
  // object keys arrive through key() and do not stop it.
  bool null() override { return true; }
  bool boolean(bool) override { return true; }
  bool number_integer(number_integer_t) override { return true; }
  bool number_unsigned(number_unsigned_t) override { return true; }
  bool number_float(number_float_t, const string_t&) override { return true; }
  bool string(string_t&) override { return false; }
  bool binary(binary_t&) override { return true; }
  bool start_object(std::size_t) override { return true; }
  bool key(string_t&) override { return true; }
  bool end_object() override { return true; }
  bool start_array(std::size_t) override { return true; }
  bool end_array() override { return true; }
  // sax_parse_text reports syntax faults in its own TextStop, so reaching this handler counts as a
  // failure.
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
    ADD_FAILURE() << "sax_parse_text words syntax faults itself";
    return false;
  }
};

TEST(JsonTextParse, AHandlerStopsTheParseWhereItStands) {
  StopAtString handler;
  const std::string text = "[1,\n \"a\", x";
  const std::optional<TextStop> stop = sax_parse_text(text, handler, {});
  ASSERT_TRUE(stop);
  EXPECT_EQ(stop->fault, "");
  EXPECT_EQ(positioned("stopped", text, stop->offset), "stopped at line 2 column 4");

  // A syntax fault gives its own text and offset, and a parse that runs to the end without a stop
  // gives nullopt.
  const std::optional<TextStop> syntax = sax_parse_text("[1, x", handler, {});
  ASSERT_TRUE(syntax);
  EXPECT_EQ(positioned(syntax->fault, "[1, x", syntax->offset), "expected value at line 1 column 5");
  EXPECT_FALSE(sax_parse_text("[1, 2]", handler, {}));
}

}  // namespace
}  // namespace vyr::json_read
