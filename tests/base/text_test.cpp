/*
 * Tests the byte-string helpers: lossy UTF-8 decoding and the validity check that goes with it,
 * debug quoting, cutting to a byte limit or a code-point count without splitting a character, line
 * counting, lower-case hex and system error text. Each test is a table of inputs and expected
 * outputs run through EXPECT_EQ, with the case name or input added to the failure message. The
 * tests share no state apart from kFffd, which builds the expected output of the lossy cases.
 */
#include "base/text.h"

#include <cerrno>
#include <gtest/gtest.h>

namespace vyr {
namespace {

// The UTF-8 form of U+FFFD, the replacement character, which the lossy decoder writes once for
// each maximal ill-formed subpart.
const std::string kFffd = "\xEF\xBF\xBD";

struct LossyCase {
  const char* name;
  std::string input;
  std::string expected;
};

// Expected values agree with Python's bytes.decode('utf-8', 'replace').
TEST(LossyUtf8, ReplacesEachMaximalSubpartOnce) {
  // Worked contrast: in "truncated 4-byte then ascii" the three bytes are a valid start of a
  // sequence, so they become a single replacement followed by "A". In "overlong 3-byte" the second
  // byte may not follow that lead, so each byte is its own subpart and gives three replacements.
  // The long ASCII runs put faults and a whole character at offsets other than the start of the
  // text.
  const LossyCase cases[] = {
      {"ascii", "hello", "hello"},
      {"valid multibyte", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"},
      {"truncated 4-byte then ascii", "\xF0\x9F\x98" "A", kFffd + "A"},
      {"overlong 3-byte", "\xE0\x80\x80", kFffd + kFffd + kFffd},
      {"surrogate", "\xED\xA0\x80", kFffd + kFffd + kFffd},
      {"overlong 2-byte", "\xC0\x80", kFffd + kFffd},
      {"past U+10FFFF", "\xF4\x90\x80\x80", kFffd + kFffd + kFffd + kFffd},
      {"truncated at end", "x\xE2\x82", "x" + kFffd},
      {"stray continuation", "\x80" "a", kFffd + "a"},
      {"F5 lead", "\xF5\x80", kFffd + kFffd},
      {"nul kept", std::string("a\0b", 3), std::string("a\0b", 3)},
      {"empty", "", ""},
      {"faults between long ascii runs", std::string(19, 'a') + "\xE2\x82" + std::string(17, 'b') + "\xC3\xA9" +
           std::string(8, 'c') + "\x80",
       std::string(19, 'a') + kFffd + std::string(17, 'b') + "\xC3\xA9" + std::string(8, 'c') + kFffd},
      {"long ascii then a whole character", std::string(24, 'd') + "\xF0\x9F\x98\x80",
       std::string(24, 'd') + "\xF0\x9F\x98\x80"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(lossy_utf8(c.input), c.expected) << c.name;
    // A text counts as valid exactly when lossy decoding leaves it unchanged. This holds because
    // every case expects its input back only when that input is well formed.
    EXPECT_EQ(is_valid_utf8(c.input), c.input == c.expected) << c.name;
  }
}

TEST(LossyUtf8, SplitCharacterDecodedWholeStaysIntact) {
  // A euro sign split across two reads must be decoded over the joined bytes.
  std::string first = "\xE2\x82", second = "\xAC";
  EXPECT_EQ(lossy_utf8(first + second), "\xE2\x82\xAC");
}

TEST(DebugQuote, EscapesLikeADebugString) {
  const std::pair<std::string, std::string> cases[] = {
      {"3.0.0", "\"3.0.0\""},
      {"a\"b\\c", "\"a\\\"b\\\\c\""},
      {"l1\nl2\r\t", "\"l1\\nl2\\r\\t\""},
      {std::string("n\0", 2), "\"n\\0\""},
      {"\x1b[0m", "\"\\u{1b}[0m\""},
      {"\x01\x7f", "\"\\u{1}\\u{7f}\""},
      {"it's é€", "\"it's é€\""},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(debug_quote(in), out) << in;
}

// cut_utf8 returns the longest prefix of at most max_bytes bytes that does not end inside a
// character. Example: "a" plus a 3-byte euro with a limit of 2 cannot keep the euro, so only "a"
// is left. Continuation bytes with no lead are not backed over, so the last case keeps exactly
// five bytes.
TEST(CutUtf8, NeverEndsInsideACharacter) {
  struct Case {
    const char* name;
    std::string text;
    std::size_t max_bytes;
    std::string kept;
  };
  const std::string euro = "\xE2\x82\xAC", smile = "\xF0\x9F\x98\x80";
  const Case cases[] = {
      {"short text kept whole", "abc", 3, "abc"},
      {"ASCII cut at the limit", "abcdef", 4, "abcd"},
      {"cut before a character that straddles the limit", "a" + euro, 2, "a"},
      {"cut after a character that ends at the limit", "a" + euro + "b", 4, "a" + euro},
      {"four-byte character at the limit", smile + smile, 7, smile},
      {"nothing fits", euro, 2, ""},
      {"zero bytes", "abc", 0, ""},
      {"a run of continuation bytes is cut at the limit", "a\x80\x80\x80\x80\x80", 5, "a\x80\x80\x80\x80"},
  };
  for (const Case& c : cases) {
    const std::string_view kept = cut_utf8(c.text, c.max_bytes);
    EXPECT_EQ(kept, c.kept) << c.name;
    // The result must point at the start of c.text, so it is a view into the caller's string and
    // is only valid while that string lives.
    EXPECT_EQ(kept.data(), c.text.data()) << c.name;
  }
}

// The limit counts code points, not bytes. Example: a 2-byte, a 3-byte and a 4-byte character with
// a limit of 3 keep 9 bytes and drop the trailing "x".
TEST(FirstCodePoints, CountsCharactersNotBytes) {
  struct Case {
    std::string text;
    std::size_t max_chars;
    std::string kept;
  };
  const Case cases[] = {
      {"abc", 5, "abc"},
      {"abc", 2, "ab"},
      {"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80x", 3, "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"},
      {"\xC3\xA9\xC3\xA9", 1, "\xC3\xA9"},
      {"\xC3\xA9", 0, ""},
      {"", 0, ""},
  };
  for (const Case& c : cases) EXPECT_EQ(first_code_points(c.text, c.max_chars), c.kept) << c.text << " " << c.max_chars;
}

// Each LF counts as one line, and text after the last LF counts as one more. A lone CR is not a
// break, so "a\rb" is one line and "\r" is one line, while "" is zero.
TEST(CountLines, OnePerLineFeedPlusAnUnendedLastLine) {
  const std::pair<std::string, std::size_t> cases[] = {
      {"", 0},       {"a", 1},         {"a\n", 1},     {"\n", 1},      {"\n\n", 2},
      {"a\r\nb", 2}, {"a\rb", 1},       {"a\nb\n", 2}, {"a\nb", 2},    {"\r", 1},
  };
  for (const auto& [text, count] : cases) EXPECT_EQ(count_lines(text), count) << debug_quote(text);
}

// Every byte becomes two lower-case hex digits, NUL included. For example "Az" gives 41 then 7a.
TEST(HexLower, TwoLowerCaseDigitsPerByte) {
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},
      {std::string("\0", 1), "00"},
      {"\x01\x0F\x10\xAB\xFF", "010f10abff"},
      {"Az", "417a"},
  };
  for (const auto& [bytes, hex] : cases) EXPECT_EQ(hex_lower(bytes), hex) << hex;
}

TEST(SystemErrorText, IsTheSystemsDescription) {
  // The expected strings are the C library's own messages for these errno values, so this test
  // depends on the platform's wording.
  EXPECT_EQ(system_error_text(EADDRINUSE), "Address already in use");
  EXPECT_EQ(system_error_text(ENOENT), "No such file or directory");
}

}  // namespace
}  // namespace vyr
