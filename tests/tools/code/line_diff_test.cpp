// The line diff: the documented examples, the clamps, and random inputs checked against a plain
// quadratic LCS count and against rebuilding the modified text from the ops.
#include "tools/code/line_diff.h"

#include <gtest/gtest.h>

#include <limits>
#include <random>
#include <tuple>

namespace vyr::code {
namespace {

std::string numbered(int count, int changed_line = 0, const char* changed = "CHANGED") {
  std::string out;
  for (int i = 1; i <= count; ++i) out += (i == changed_line ? std::string(changed) : "line " + std::to_string(i)) + "\n";
  return out;
}

std::string kinds(const DiffHunk& h) {
  std::string out;
  for (const DiffLine& l : h.lines) out += l.kind[0];
  return out;
}

// The one hunk of a result as its header, a space and its lines in JSON.
std::string only_hunk(const DiffResult& r) {
  if (r.hunks.size() != 1) return std::to_string(r.hunks.size()) + " hunks";
  return r.hunks[0].header + " " + nlohmann::ordered_json(r.hunks[0].lines).dump();
}

TEST(LineDiff, ReplacedMiddleLineGivesOneHunkWithDeleteBeforeInsert) {
  const DiffResult r = compute_diff("a\nb\nc\n", "a\nB\nc\n", std::nullopt);
  EXPECT_EQ(only_hunk(r),
            "@@ -1,3 +1,3 @@ "
            R"([{"kind":"equal","content":"a","old_line":1,"new_line":1},)"
            R"({"kind":"delete","content":"b","old_line":2,"new_line":null},)"
            R"({"kind":"insert","content":"B","old_line":null,"new_line":2},)"
            R"({"kind":"equal","content":"c","old_line":3,"new_line":3}])");
  EXPECT_EQ(r.unified_diff, "@@ -1,3 +1,3 @@\n a\n-b\n+B\n c\n");
  EXPECT_EQ(r.lines_added, 1u);
  EXPECT_EQ(r.lines_removed, 1u);
  EXPECT_EQ(r.lines_unchanged, 2u);
  const std::string json = nlohmann::ordered_json(r).dump();
  EXPECT_EQ(json.find("{\"unified_diff\":"), 0u);
  EXPECT_NE(json.find(R"("lines_added":1,"lines_removed":1,"lines_unchanged":2})"), std::string::npos);
}

// Every numbered line of the hunk shows the line its number names on that side, and each side's
// numbers run on by one from the first.
void expect_numbers_name_their_lines(const DiffHunk& h, const std::vector<std::string_view>& a,
                                     const std::vector<std::string_view>& b) {
  std::optional<std::uint64_t> next_old, next_new;
  const auto check = [&h](std::optional<std::uint64_t>& next, std::optional<std::uint64_t> number,
                          const std::vector<std::string_view>& side, const DiffLine& line) {
    if (!number) return;
    ASSERT_TRUE(*number >= 1 && *number <= side.size()) << h.header;
    std::string_view shown = side[*number - 1];
    if (!shown.empty() && shown.back() == '\n') shown.remove_suffix(1);
    EXPECT_EQ(line.content, shown) << h.header << " line " << *number;
    if (next) EXPECT_EQ(*number, *next) << h.header;
    next = *number + 1;
  };
  for (const DiffLine& line : h.lines) {
    check(next_old, line.old_line, a, line);
    check(next_new, line.new_line, b, line);
  }
}

TEST(LineDiff, ContextLinesCarryTheirOwnNumbersOnEachSide) {
  const std::tuple<const char*, const char*, std::string> cases[] = {
      {"a\nb\n", "a\nX\nb\n",
       "@@ -1,2 +1,3 @@ "
       R"([{"kind":"equal","content":"a","old_line":1,"new_line":1},)"
       R"({"kind":"insert","content":"X","old_line":null,"new_line":2},)"
       R"({"kind":"equal","content":"b","old_line":2,"new_line":3}])"},
      {"a\nX\nb\n", "a\nb\n",
       "@@ -1,3 +1,2 @@ "
       R"([{"kind":"equal","content":"a","old_line":1,"new_line":1},)"
       R"({"kind":"delete","content":"X","old_line":2,"new_line":null},)"
       R"({"kind":"equal","content":"b","old_line":3,"new_line":2}])"},
  };
  for (const auto& [original, modified, hunk] : cases) {
    EXPECT_EQ(only_hunk(compute_diff(original, modified, std::nullopt)), hunk);
  }
}

TEST(LineDiff, IdenticalAndEmptyTextsHaveNoHunks) {
  const DiffResult same = compute_diff("x\ny\n", "x\ny\n", std::nullopt);
  EXPECT_TRUE(same.hunks.empty());
  EXPECT_EQ(same.unified_diff, "");
  EXPECT_EQ(same.lines_unchanged, 2u);
  EXPECT_EQ(same.lines_added + same.lines_removed, 0u);
  const DiffResult empty = compute_diff("", "", std::nullopt);
  EXPECT_TRUE(empty.hunks.empty());
  EXPECT_EQ(empty.lines_added + empty.lines_removed + empty.lines_unchanged, 0u);
}

TEST(LineDiff, EmptyOriginalHeadersDifferBetweenStructuredAndUnified) {
  const DiffResult r = compute_diff("", "x\ny\n", std::nullopt);
  ASSERT_EQ(r.hunks.size(), 1u);
  EXPECT_EQ(r.hunks[0].header, "@@ -1,0 +1,2 @@");
  EXPECT_EQ(kinds(r.hunks[0]), "ii");
  EXPECT_EQ(r.hunks[0].lines[1].new_line, 2u);
  EXPECT_EQ(r.unified_diff, "@@ -0,0 +1,2 @@\n+x\n+y\n");
}

TEST(LineDiff, ContextAroundOneChangeInLongTexts) {
  const DiffResult r = compute_diff(numbered(101), numbered(101, 51), 3);
  ASSERT_EQ(r.hunks.size(), 1u);
  EXPECT_EQ(r.hunks[0].header, "@@ -48,7 +48,7 @@");
  EXPECT_EQ(kinds(r.hunks[0]), "eeedieee");
  EXPECT_EQ(r.unified_diff.substr(0, r.unified_diff.find('\n')), "@@ -48,7 +48,7 @@");
  EXPECT_EQ(r.lines_unchanged, 100u);
  EXPECT_EQ(r.lines_added, 1u);
  EXPECT_EQ(r.lines_removed, 1u);
}

TEST(LineDiff, HunksMergeUpToTwiceTheContextApart) {
  struct Case {
    int gap;  // equal lines between the two changes
    std::optional<std::uint64_t> context;
    std::size_t hunks;
  };
  for (const Case c : {Case{6, 3, 1}, Case{7, 3, 2}, Case{2, 0, 1}, Case{3, 0, 2}, Case{3, 1, 2}}) {
    const int second = 10 + c.gap + 1;
    std::string modified = numbered(40, 10);
    const std::string marker = "line " + std::to_string(second) + "\n";
    modified.replace(modified.find(marker), marker.size(), "OTHER\n");
    EXPECT_EQ(compute_diff(numbered(40), modified, c.context).hunks.size(), c.hunks) << "gap " << c.gap;
  }
}

TEST(LineDiff, HugeContextIsClampedToOneHunkOverEverything) {
  const DiffResult r = compute_diff(numbered(20), numbered(20, 10), std::numeric_limits<std::uint64_t>::max());
  ASSERT_EQ(r.hunks.size(), 1u);
  EXPECT_EQ(r.hunks[0].header, "@@ -1,20 +1,20 @@");
}

TEST(LineDiff, MissingFinalNewlineIsMarked) {
  EXPECT_EQ(compute_diff("a", "b", std::nullopt).unified_diff,
            "@@ -1 +1 @@\n-a\n\\ No newline at end of file\n+b\n\\ No newline at end of file\n");
  const DiffResult r = compute_diff("x\n", "x", std::nullopt);
  ASSERT_EQ(r.hunks.size(), 1u);
  EXPECT_EQ(kinds(r.hunks[0]), "di");
  EXPECT_EQ(r.hunks[0].lines[0].content, "x");
  EXPECT_EQ(r.hunks[0].lines[1].content, "x");
}

TEST(LineDiff, LinesAreCutAfterLfCrLfAndLoneCr) {
  const std::vector<std::string_view> lines = split_diff_lines("a\r\nb\rc\nd");
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[0], "a\r\n");
  EXPECT_EQ(lines[1], "b\r");
  EXPECT_EQ(lines[3], "d");
  const DiffResult r = compute_diff("a\r\nb\r\n", "a\r\nc\r\n", std::nullopt);
  EXPECT_EQ(r.hunks[0].lines[1].content, "b");
  EXPECT_EQ(r.unified_diff, "@@ -1,2 +1,2 @@\n a\r\n-b\r\n+c\r\n");
  EXPECT_EQ(compute_diff("p\rq\r", "p\rQ\r", std::nullopt).lines_unchanged, 1u);
}

std::size_t lcs_length(const std::vector<std::string_view>& a, const std::vector<std::string_view>& b) {
  std::vector<std::size_t> prev(b.size() + 1, 0), cur(b.size() + 1, 0);
  for (std::size_t i = 1; i <= a.size(); ++i) {
    for (std::size_t j = 1; j <= b.size(); ++j)
      cur[j] = a[i - 1] == b[j - 1] ? prev[j - 1] + 1 : std::max(prev[j], cur[j - 1]);
    std::swap(prev, cur);
  }
  return prev[b.size()];
}

TEST(LineDiff, RandomPairsAreMinimalAndRebuildTheModifiedText) {
  std::mt19937 rng(12345);
  for (int round = 0; round < 400; ++round) {
    const auto make = [&] {
      std::string s;
      const int n = static_cast<int>(rng() % (round < 350 ? 30 : 300));
      for (int i = 0; i < n; ++i) s += std::string(1, static_cast<char>('a' + rng() % 4)) + "\n";
      if (rng() % 4 == 0) s += "z";  // sometimes no final line end
      return s;
    };
    const std::string original = make(), modified = make();
    const auto a = split_diff_lines(original), b = split_diff_lines(modified);
    const std::vector<DiffOp> ops = diff_ops(a, b);
    std::string rebuilt;
    std::size_t equal = 0;
    bool last_was_change = false;
    for (const DiffOp& op : ops) {
      const bool change = op.kind != DiffOp::Kind::Equal;
      ASSERT_FALSE(change && last_was_change) << "two change runs in a row";
      last_was_change = change;
      for (std::size_t i = 0; i < op.old_len && !change; ++i) ASSERT_EQ(a[op.old_start + i], b[op.new_start + i]);
      if (!change) equal += op.old_len;
      for (std::size_t j = 0; j < op.new_len; ++j) rebuilt += b[op.new_start + j];
    }
    ASSERT_EQ(rebuilt, modified);
    const DiffResult r = compute_diff(original, modified, 1);
    const std::size_t lcs = lcs_length(a, b);
    ASSERT_EQ(equal, lcs) << original << "|" << modified;
    ASSERT_EQ(r.lines_unchanged, lcs);
    ASSERT_EQ(r.lines_removed, a.size() - lcs);
    ASSERT_EQ(r.lines_added, b.size() - lcs);
    for (const DiffHunk& h : r.hunks) {
      expect_numbers_name_their_lines(h, a, b);
      const std::string k = kinds(h);
      for (std::size_t i = 1; i < k.size(); ++i) ASSERT_FALSE(k[i - 1] == 'i' && k[i] == 'd') << k;
    }
  }
}

// Of the many shortest scripts between these two texts, the one answered stays the one answered
// before the search was made faster: the page shows the same hunks for the same texts.
TEST(LineDiff, TiesBetweenShortestScriptsKeepTheirChoice) {
  EXPECT_EQ(unified_diff_text("c\nb\nc\nb\nc\nc\nc\nc\na\nb\na\nc\na\na\n", "a\nb\nb\na\nb\nc\na\nc\na\na\nc\na\nb\nb\n", std::nullopt),
            "@@ -1,14 +1,14 @@\n-c\n+a\n b\n-c\n b\n-c\n-c\n-c\n-c\n a\n b\n+c\n a\n c\n a\n a\n+c\n+a\n+b\n+b\n");
}

TEST(LineDiff, WhollyDifferentLongTextsFinish) {
  std::string a, b;
  for (int i = 0; i < 100000; ++i) {
    a += "old " + std::to_string(i) + "\n";
    b += "new " + std::to_string(i) + "\n";
  }
  const std::string text = unified_diff_text(a, b, std::nullopt);
  const DiffResult r = compute_diff(a, b, std::nullopt);
  EXPECT_EQ(r.lines_removed, 100000u);
  EXPECT_EQ(r.lines_added, 100000u);
  EXPECT_EQ(r.hunks.size(), 1u);
  EXPECT_EQ(text.substr(0, text.find('\n')), "@@ -1,100000 +1,100000 @@");
}

}  // namespace
}  // namespace vyr::code
