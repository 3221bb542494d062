#include "base/text.h"

#include <cerrno>
#include <gtest/gtest.h>

namespace vyr {
namespace {

const std::string kFffd = "\xEF\xBF\xBD";

struct LossyCase {
  const char* name;
  std::string input;
  std::string expected;
};

// Expected values agree with Python's bytes.decode('utf-8', 'replace').
TEST(LossyUtf8, ReplacesEachMaximalSubpartOnce) {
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
  };
  for (const auto& c : cases) {
    EXPECT_EQ(lossy_utf8(c.input), c.expected) << c.name;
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

TEST(SystemErrorText, IsTheSystemsDescription) {
  EXPECT_EQ(system_error_text(EADDRINUSE), "Address already in use");
  EXPECT_EQ(system_error_text(ENOENT), "No such file or directory");
}

}  // namespace
}  // namespace vyr
