/*
 * Tests the Unicode helpers on UTF-8 text: full case mapping in the root locale, the ASCII check,
 * the White_Space property, trimming and splitting on that property, and debug quoting that
 * escapes what does not print as itself. Ill-formed bytes are handled in two ways. Case mapping
 * and quoting replace them with U+FFFD, while trimming and splitting keep them as they are and
 * treat them as non-space. kFffd holds that replacement for the expected strings.
 */
#include "base/unicode.h"

#include <gtest/gtest.h>

#include <set>
#include <utility>
#include <string>
#include <vector>

namespace vyr {
namespace {

const std::string kFffd = "\xEF\xBF\xBD";

TEST(CaseMapping, FullMappingsWithTheRootLocale) {
  struct Case {
    const char* name;
    std::string text;
    std::string lower;
    std::string upper;
  };
  const Case cases[] = {
      {"ASCII", "Hello, World 42!", "hello, world 42!", "HELLO, WORLD 42!"},
      {"empty", "", "", ""},
      {"dotted capital I lowers to i and a combining dot", "\xC4\xB0", "i\xCC\x87", "\xC4\xB0"},
      {"no Turkish dotless i: the root locale", "i", "i", "I"},
      {"final sigma", "\xCE\xA3\xCE\x91\xCE\xA3", "\xCF\x83\xCE\xB1\xCF\x82", "\xCE\xA3\xCE\x91\xCE\xA3"},
      {"KELVIN SIGN lowers to k", "\xE2\x84\xAA", "k", "\xE2\x84\xAA"},
      {"sharp s uppers to SS", "stra\xC3\x9F" "e", "stra\xC3\x9F" "e", "STRASSE"},
      {"n with apostrophe uppers to two code points", "\xC5\x89", "\xC5\x89", "\xCA\xBCN"},
      {"ligature fi uppers to FI", "\xEF\xAC\x81", "\xEF\xAC\x81", "FI"},
      {"ill-formed bytes become U+FFFD", "A\xFF" "b", "a" + kFffd + "b", "A" + kFffd + "B"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(lower_full(c.text), c.lower) << c.name;
    EXPECT_EQ(upper_full(c.text), c.upper) << c.name;
  }
}

TEST(IsAscii, OnlyBytesBelow80) {
  EXPECT_TRUE(is_ascii(""));
  EXPECT_TRUE(is_ascii(std::string("a\0\x7F", 3)));
  EXPECT_FALSE(is_ascii("caf\xC3\xA9"));
  EXPECT_FALSE(is_ascii("\x80"));
}

// Every code point up to U+10FFFF is tested, so any extra or missing member fails. The expected
// set has 14 listed values plus the 11 from U+2000 to U+200A, 25 in all. 0x110000 lies past
// Unicode and must be false.
TEST(IsWhiteSpace, IsExactlyTheWhiteSpaceProperty) {
  std::set<char32_t> expected = {0x09, 0x0A, 0x0B, 0x0C, 0x0D, 0x20,   0x85,   0xA0,   0x1680,
                                 0x2028, 0x2029, 0x202F, 0x205F, 0x3000};
  for (char32_t c = 0x2000; c <= 0x200A; ++c) expected.insert(c);
  std::set<char32_t> found;
  for (char32_t c = 0; c <= 0x10FFFF; ++c)
    if (is_white_space(c)) found.insert(c);
  EXPECT_EQ(found, expected);
  EXPECT_FALSE(is_white_space(0x110000));
}

// A byte that does not start a well-formed character counts as non-space and stops the trim. The
// same goes for a cut-off sequence at the end and for an overlong encoding of a space. Zero width
// space and BOM are not in White_Space, so they stay.
TEST(TrimWhiteSpace, DropsWhiteSpaceAtBothEndsOnly) {
  struct Case {
    const char* name;
    std::string text;
    std::string trimmed;
  };
  const Case cases[] = {
      {"ASCII blanks", " \t\n a b \r\n", "a b"},
      {"NBSP, NEL and ideographic space", "\xC2\xA0\xC2\x85x\xE3\x80\x80", "x"},
      {"zero width space and BOM are no white space", "\xE2\x80\x8Bx\xEF\xBB\xBF", "\xE2\x80\x8Bx\xEF\xBB\xBF"},
      {"only white space", " \xE2\x80\xA8\xE2\x80\x83", ""},
      {"empty", "", ""},
      {"inner white space kept", "a\xC2\xA0\n b", "a\xC2\xA0\n b"},
      {"an ill-formed byte stops the trim at the front", " \xFF a ", "\xFF a"},
      {"a cut-off sequence stops the trim at the back", " a \xE3\x80", "a \xE3\x80"},
      {"an overlong space is no space", "\xC0\xA0" "a", "\xC0\xA0" "a"},
  };
  for (const Case& c : cases) {
    const std::string_view got = trim_white_space(c.text);
    EXPECT_EQ(got, c.trimmed) << c.name;
    const char* const end = c.text.data() + c.text.size();
    // An empty result may point anywhere, so the check that it lies inside the text is made only
    // for non-empty results.
    if (!got.empty()) {
      EXPECT_TRUE(got.data() >= c.text.data() && got.data() + got.size() <= end) << c.name;  // a view into text
    }
  }
}

// Words are split on runs of White_Space characters, including a wide space, and nothing else.
// Quotes are not honoured, so "'a b'" splits in two. A zero width space is not white space, so it
// joins its neighbours, and ill-formed bytes stay in their word.
TEST(SplitWhiteSpace, WordsBetweenRunsOfWhiteSpace) {
  struct Case {
    const char* name;
    std::string text;
    std::vector<std::string> words;
  };
  const Case cases[] = {
      {"command line", "  ls -la\xE3\x80\x80/tmp  ", {"ls", "-la", "/tmp"}},
      {"empty", "", {}},
      {"only white space", " \t\xC2\xA0", {}},
      {"no quoting", "echo 'a b'", {"echo", "'a", "b'"}},
      {"zero width space joins", "a\xE2\x80\x8B" "b c", {"a\xE2\x80\x8B" "b", "c"}},
      {"ill-formed bytes stay in their word", "a\xFF b \xC0\xA0", {"a\xFF", "b", "\xC0\xA0"}},
  };
  for (const Case& c : cases) EXPECT_EQ(split_white_space(c.text), c.words) << c.name;
}

TEST(DebugQuoteUnicode, EscapesWhatDoesNotPrintAsItself) {
  struct Case {
    const char* name;
    std::string text;
    std::string quoted;
  };
  const Case cases[] = {
      {"quote and backslash", "a\"b\\c", R"("a\"b\\c")"},
      {"named controls", std::string("\n\r\t\0", 4), R"("\n\r\t\0")"},
      {"other controls and DEL", "\x07\x7f\x1b", R"("\u{7}\u{7f}\u{1b}")"},
      {"no-break space and other spaces", "\xC2\xA0 \xE3\x80\x80", R"("\u{a0} \u{3000}")"},
      {"format, line separator, private use", "\xE2\x80\x8B\xE2\x80\xA8\xEE\x80\x80", R"("\u{200b}\u{2028}\u{e000}")"},
      {"combining mark", "e\xCC\x81", R"("e\u{301}")"},
      {"unassigned", "\xEF\xBF\xBF\xCD\xB8\U000e0080", R"("\u{ffff}\u{378}\u{e0080}")"},
      {"C1 control", "\u0085", R"("\u{85}")"},
      {"kept as they are", "'\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", "\"'\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\""},
      {"ill-formed bytes read lossily", "a\xFF", "\"a" + kFffd + "\""},
  };
  for (const Case& c : cases) EXPECT_EQ(debug_quote_unicode(c.text), c.quoted) << c.name;
}

}  // namespace
}  // namespace vyr
