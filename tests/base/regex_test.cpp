/*
 * Tests for the Regex wrapper over PCRE2, each run on both the interpreter and the JIT through
 * kEngines. compile returns an empty optional and fills the error text when it refuses a pattern;
 * search starts at a byte offset, fills a Match with optional groups, and returns Found, NotFound
 * or Failed, the last when the match limit ends the search without a verdict.
 * rewrite_unicode_classes is the step that turns shorthands such as \d and \s into Unicode
 * property forms.
 */
#include "base/regex.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace vyr {
namespace {

// Both ways a pattern can run: every case must come out the same on each.
const RegexOptions kEngines[] = {RegexOptions{}, RegexOptions{.jit = true}};

std::string engine_name(const RegexOptions& options) { return options.jit ? "jit" : "interpreter"; }

Regex compiled(std::string_view pattern, const RegexOptions& options) {
  std::string error;
  std::optional<Regex> re = Regex::compile(pattern, &error, options);
  if (!re) throw std::runtime_error("cannot compile " + std::string(pattern) + ": " + error);
  // Throwing here ends the test with the pattern and its compile error instead of using an empty
  // optional; the move hands the compiled Regex out of the optional.
  return std::move(*re);
}

TEST(Regex, ClassesAnchorsAndLinesHaveOurMeanings) {
  struct Case {
    const char* name;
    const char* pattern;
    std::string subject;
    std::size_t start;
    std::optional<std::string> match;  // the whole match; none: NotFound
  };
  // U+0301 (a mark) is a word character; U+3000 is white space; ARABIC-INDIC digits are decimal.
  const std::string unicode = "e\xCC\x81\xE3\x80\x80\xD9\xA3\xD9\xA4 rest";
  // For the first case the expected match is the subject minus its last 5 bytes, " rest", so it
  // ends at the boundary after the digits; the last case shows that a start offset past the end
  // gives NotFound, not an error.
  const Case cases[] = {
      {"\\w \\s \\d are Unicode classes", R"(^\w+\s\d+\b)", unicode, 0, unicode.substr(0, unicode.size() - 5)},
      {"superscript two is no decimal digit", R"(^\w+\s\d+\b)", "a \xC2\xB2", 0, std::nullopt},
      {"boundary between hyphens", R"(\bfoo\b)", "-foo-", 0, "foo"},
      {"an accented letter is a word character", R"(\bfoo\b)", "\xC3\xA9" "foo", 0, std::nullopt},
      {"superscript two is no word character", R"(\bfoo\b)", "foo\xC2\xB2", 0, "foo"},
      {"search from an offset", R"(\bfoo\b)", "x foo", 2, "foo"},
      {"dot stops at LF", "a.c$", "a\nc", 0, std::nullopt},
      {"dollar only at the very end", "a.c$", "abc\n", 0, std::nullopt},
      {"dot takes CR", "a.c$", "a\rc", 0, "a\rc"},
      {"multiline dollar stops at LF", "(?m)^b$", "a\nb\nc", 0, "b"},
      {"non-word class is Unicode too", R"(\W+)", "a\xE3\x80\x80-b", 0, "\xE3\x80\x80-"},
      {"no match inside an ill-formed sequence", "abc", "\xFF" "ab\xC3" "abc", 0, "abc"},
      {"start past the end", "a*", "aa", 3, std::nullopt},
  };
  for (const RegexOptions& options : kEngines) {
    for (const Case& c : cases) {
      SCOPED_TRACE(engine_name(options) + ": " + c.name);
      const Regex re = compiled(c.pattern, options);
      Regex::Match m;
      const Regex::Status status = re.search(c.subject, c.start, m);
      if (!c.match) {
        // A Failed status here would also fail the test, so running out of steps is never read as
        // no match.
        EXPECT_EQ(status, Regex::Status::NotFound);
        continue;
      }
      ASSERT_EQ(status, Regex::Status::Found);
      // Group 0 is the whole match.
      EXPECT_EQ(m.text(c.subject, 0), *c.match);
    }
  }
}

TEST(Regex, GroupsThatTookNoPartAreAbsent) {
  for (const RegexOptions& options : kEngines) {
    SCOPED_TRACE(engine_name(options));
    const Regex re = compiled("(x)?(b+)", options);
    Regex::Match m;
    const std::string subject = "abbc";
    ASSERT_EQ(re.search(subject, 0, m), Regex::Status::Found);
    ASSERT_EQ(m.groups.size(), 3u);
    // (x)? took no part, so group 1 is an empty optional, yet text() gives "" for it just as for a
    // group index beyond the pattern, like 7 below.
    EXPECT_FALSE(m.groups[1]);
    EXPECT_EQ(m.text(subject, 1), "");
    EXPECT_EQ(m.text(subject, 2), "bb");
    // begin is a byte offset into the subject: in "abbc" the "bb" starts at 1.
    EXPECT_EQ(m.groups[2]->begin, 1u);
    EXPECT_EQ(m.text(subject, 7), "");  // no such group
  }
}

TEST(Regex, RunawayBacktrackingFailsInsteadOfRunningOn) {
  for (const RegexOptions& options : kEngines) {
    SCOPED_TRACE(engine_name(options));
    Regex::Match m;
    // Nested quantifiers over 40 a's followed by "xc" backtrack without end, so the limit stops
    // the search and it reports Failed, not NotFound.
    EXPECT_EQ(compiled("(a+)+c", options).search(std::string(40, 'a') + "xc", 0, m), Regex::Status::Failed);
  }
}

TEST(Regex, TheMatchLimitIsTheCallersChoice) {
  // A search whose backtracking is long but finite: more than the default limit allows, less than
  // PCRE2's own, on both engines.
  const std::string subject = std::string(30, 'a') + "b";
  const char* pattern = "(?:a|aa)*c|b";
  for (const bool jit : {false, true}) {
    SCOPED_TRACE(jit ? "jit" : "interpreter");
    Regex::Match m;
    // The default options allow fewer steps than kPcre2DefaultMatchLimit, so this fails; with that
    // limit the search finds the b alternative at offset 30.
    EXPECT_EQ(compiled(pattern, {.jit = jit}).search(subject, 0, m), Regex::Status::Failed);
    ASSERT_EQ(compiled(pattern, {.jit = jit, .match_limit = kPcre2DefaultMatchLimit}).search(subject, 0, m),
              Regex::Status::Found);
    EXPECT_EQ(m.groups[0]->begin, 30u);
  }
}

TEST(Regex, AMatchLimitPerByteGrowsWithTheSubject) {
  // A linear pattern whose steps grow with the line: a fixed limit ends long lines without a
  // verdict, a limit that grows with the subject reaches one on every length.
  const char* pattern = R"((?m)^(?>[^\n]*?\bwget\b)[^|\n]*+\|(?>[^\n]*?\bsh\b))";
  std::string line = "wget ";
  while (line.size() < (1u << 20)) line += "| ash ";
  Regex::Match m;
  // 10'000 steps run out long before the end of a 1 MiB line.
  EXPECT_EQ(compiled(pattern, {.match_limit = 10'000}).search(line, 0, m), Regex::Status::Failed);
  // Allowing 16 more steps per byte of subject is enough to reach the end and say NotFound.
  EXPECT_EQ(compiled(pattern, {.match_limit = 10'000, .match_limit_per_byte = 16}).search(line, 0, m),
            Regex::Status::NotFound);
  // Appending "| sh" gives a real match on the same long line.
  EXPECT_EQ(compiled(pattern, {.match_limit = 10'000, .match_limit_per_byte = 16}).search(line + "| sh", 0, m),
            Regex::Status::Found);
}

TEST(Regex, RefusesWhatItCannotExpress) {
  for (const RegexOptions& options : kEngines) {
    std::string error;
    // A negated shorthand inside brackets is refused, and the error names it.
    EXPECT_FALSE(Regex::compile(R"([a\W])", &error, options));
    EXPECT_NE(error.find("\\W"), std::string::npos);
    error.clear();
    EXPECT_FALSE(Regex::compile("(unclosed", &error, options));
    // Syntax errors report where in the pattern they occur.
    EXPECT_NE(error.find("at offset"), std::string::npos) << error;
  }
}

TEST(RewriteUnicodeClasses, LeavesQuotedTextAndClassMembersAlone) {
  struct Case {
    const char* pattern;
    const char* rewritten;
  };
  // Quoted \Q..\E text stays as written, [\b] is kept, a ']' first in brackets is a literal so the
  // \d after it is still inside and rewritten, POSIX classes stay, \D becomes \P{Nd}, and escaped
  // dot and backslash are untouched.
  const Case cases[] = {
      {R"(\d)", R"(\p{Nd})"},
      {R"([\s,])", R"([\p{White_Space},])"},
      {R"(\Q\d\E\d)", R"(\Q\d\E\p{Nd})"},
      {R"([\b])", R"([\b])"},
      {R"([]\d])", R"([]\p{Nd}])"},
      {R"([[:alpha:]\D])", R"([[:alpha:]\P{Nd}])"},
      {R"(\.\\)", R"(\.\\)"},
  };
  for (const Case& c : cases) {
    std::string error;
    // value_or turns a refusal into a text that matches no expected rewrite, so a refused case
    // shows up as a failure.
    EXPECT_EQ(rewrite_unicode_classes(c.pattern, &error).value_or("<refused>"), c.rewritten) << c.pattern;
  }
}

}  // namespace
}  // namespace vyr
