// The compact re-writer: fed the parser's events, it writes what the library's dump writes for an
// ordered_json parsed from the same text.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/json_read.h"
#include "base/json_write.h"
#include "base/text.h"

namespace vyr {
namespace {

using nlohmann::ordered_json;

// Runs the text through the SAX parser with a CompactJsonWriter as the handler and returns what
// the writer appended; a set stop result means the parse halted, and its fault is printed with the
// text.
std::string rewritten(const std::string& text) {
  std::string out;
  CompactJsonWriter writer(out);
  const auto stop = json_read::sax_parse_text(text, writer, {});
  EXPECT_FALSE(stop) << text << ": " << (stop ? stop->fault : "");
  return out;
}

// The reference: dump(-1, ' ', false, replace) gives the compact form with ensure_ascii off, so
// non-ASCII bytes are written as they are, and invalid UTF-8 is replaced instead of throwing.
std::string dumped(const std::string& text) {
  return ordered_json::parse(text).dump(-1, ' ', false, ordered_json::error_handler_t::replace);
}

TEST(CompactJsonWriter, WritesWhatTheLibraryDumps) {
  const std::vector<std::string> texts = {
      "null", "true", " false ", "0", "-0", "-12", "18446744073709551615", "-9223372036854775808",
      "18446744073709551616", "1.0", "1e2", "-0.0", "1.5e-7", "0.1", "123456789012345678901", "1E+21", "2.5e-310",
      R"("")", R"("plain")", R"("\u00e9\/\"\\\b\f\n\r\t\u0001\u001F\u007f \u2028")", "\"Zo\xC3\xAB \xF0\x9F\x98\x80\"",
      "[]", "{}", "[[],{},[{}]]", " [ 1 , 2 ,\n3 ] ", R"({"b":1,"a":[1,{"z":null,"y":true}],"c":{}})",
      R"([{"B":1,"A":2},{"A":3,"B":4}])",
      // A key given twice keeps its first place and its last value, at every depth.
      R"({"a":1,"b":2,"a":3})", R"({"a":{"x":1,"x":[2]},"a":{"y":1,"y":2,"z":3,"y":4},"q":0})",
      R"([{"k":1,"k":2,"k":3}, {"k":0}])", R"({"\u0061":1,"a":2})",
  };
  // Every text in the list must come out byte for byte as the library writes it, from integer
  // bounds and values just past them to escapes, nesting, odd white space and repeated keys.
  for (const std::string& text : texts) EXPECT_EQ(rewritten(text), dumped(text)) << text;
  // These are pinned outright: "b" keeps its first place and takes its last value 3; below, the
  // second "a" object replaces the first whole, so "x" is gone, and inside it "y" keeps its first
  // place with value 4.
  EXPECT_EQ(rewritten(R"({"b":1,"a":2,"b":3})"), R"({"b":3,"a":2})");
  EXPECT_EQ(rewritten(R"({"a":{"x":1,"x":[2]},"b":0,"a":{"y":1,"z":3,"y":4}})"), R"({"a":{"y":4,"z":3},"b":0})");
}

TEST(CompactJsonWriter, EscapesEveryByteAsTheLibraryDoes) {
  // Every ASCII byte, controls and DEL included, as a one-character string, against the library's
  // own escaping.
  for (int c = 0; c < 0x80; ++c) {
    const std::string text(1, static_cast<char>(c));
    std::string out;
    append_json_string(out, text);
    EXPECT_EQ(out, ordered_json(text).dump()) << c;
  }
  std::string out = "x";
  append_json_string(out, "\xE2\x80\xA8 \xC3\xA9\x01");
  EXPECT_EQ(out, "x\"\xE2\x80\xA8 \xC3\xA9\\u0001\"");
}

}  // namespace
}  // namespace vyr
