// The code index and search over trees made in temporary folders. The index is one per process, so
// each test builds the index it searches; the first test runs before any build.
#include "tools/code/code_index.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <unistd.h>

#include "tests/support/log_capture.h"
#include "tests/support/temp_dir.h"

namespace vyr::code {
namespace {

namespace fs = std::filesystem;
using test::write_file;

// Builds the process-wide index over root; a failed build records a test failure and yields an
// empty summary, so the test goes on.
IndexSummary build(const fs::path& root, std::optional<std::vector<std::string>> patterns = std::nullopt) {
  CommandResult<IndexSummary> r = build_code_index(root.string(), patterns);
  EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().message);
  return r.ok() ? r.value() : IndexSummary{};
}

// Searches the current index; a failed search records a test failure and yields an empty result.
SearchResult search(const std::string& query, std::optional<std::uint64_t> limit = std::nullopt) {
  CommandResult<SearchResult> r = search_code_index(query, limit);
  EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().message);
  return r.ok() ? r.value() : SearchResult{};
}

// "kind name" of every symbol of the index, in stored order for one file.
std::vector<std::string> symbols_of(const std::string& file) {
  // An empty query with a high limit, so the list is not cut, then only the symbols of that one
  // file are kept.
  std::vector<std::string> out;
  for (const CodeSymbol& s : search("", 100000).symbols)
    if (s.file_path == file) out.push_back(s.kind + " " + s.name);
  return out;
}

bool has_file(const SearchResult& r, const std::string& file) {
  return std::find(r.matching_files.begin(), r.matching_files.end(), file) != r.matching_files.end();
}

// Relies on this test running first, so that no build has yet happened in the process.
TEST(CodeIndex, SearchBeforeAnyRunIsRefused) {
  CommandResult<SearchResult> r = search_code_index("x", std::nullopt);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message, "Code index not yet built. Call index_codebase first.");
}

// Each case writes one line to its own file and expects exactly these symbols in stored order; an
// empty list means the line must give none, as for the generic impl and pub async fn.
TEST(CodeIndex, SymbolPatternsPerExtension) {
  struct Case {
    const char* file;
    const char* line;
    std::vector<std::string> symbols;
  };
  const std::vector<Case> cases{
      {"a.ts", "export class Foo {", {"class Foo", "export Foo"}},
      {"b.ts", "export function load(x) {", {"function load", "export load"}},
      {"b2.ts", "export async function later() {", {"function later"}},
      {"c.ts", "type Id = string;", {"type_alias Id"}},
      {"d.tsx", "export const App: React.FC = () => {", {"component App", "export App"}},
      {"e.rs", "impl Display for Foo {", {"impl Display"}},
      {"f.rs", "impl<T> Foo<T> {", {}},
      {"g.rs", "pub async fn r() {}", {}},
      {"h.rs", "pub(super) fn x() {}", {"fn x"}},
      {"i.rs", "macro_rules! twice {", {"macro_rules! twice"}},
      {"j.py", "from a.b import c", {"import c"}},
      {"k.py", "import os.path", {"import os"}},
      {"l.js", "// function foo is old", {"function foo"}},
      {"m.js", "const add = async (a, b) => a + b;", {"arrow_function add"}},
      {"n.py", "def größe():", {"def größe"}},
      {"o.py", "def cafe\u0301():", {"def cafe\u0301"}},
      {"p.py", "def f\u00B2():", {"def f"}},
      {"q.jsx", "function Card: FC", {"function Card", "component Card"}},
  };
  test::TempDir dir;
  for (const Case& c : cases) write_file(dir.path() / c.file, std::string(c.line) + "\n");
  const IndexSummary summary = build(dir.path());
  // Every extension here is among the default patterns, so each of the 18 files is scanned.
  EXPECT_EQ(summary.files_scanned, cases.size());
  for (const Case& c : cases) EXPECT_EQ(symbols_of(c.file), c.symbols) << c.file << ": " << c.line;
}

TEST(CodeIndex, LinesKeepBlanksAndCrLfGivesTheSameNumbers) {
  test::TempDir dir;
  write_file(dir.path() / "a.py", "x = 1\r\n\r\n    def inner():\r\n");
  build(dir.path());
  const SearchResult r = search("inner");
  ASSERT_EQ(r.symbols.size(), 1u);
  EXPECT_EQ(r.symbols[0].line, 3u);
  EXPECT_EQ(r.symbols[0].line_text, "    def inner():");
  // Fixes the key order of a serialized symbol.
  EXPECT_EQ(nlohmann::ordered_json(r.symbols[0]).dump(),
            R"({"name":"inner","kind":"def","file_path":"a.py","line":3,"line_text":"    def inner():"})");
  // The serialized result must begin with the query, then the symbols.
  EXPECT_EQ(nlohmann::ordered_json(r).dump().find(R"({"query":"inner","symbols":)"), 0u);
}

TEST(CodeIndex, WalkDepthLinksAndFileNames) {
  test::TempDir dir;
  fs::path deep = dir.path();
  // Forty-nine nested folders: at50.py sits at the 50th level and is scanned, while at51.py one
  // level deeper is not.
  for (int level = 1; level < 50; ++level) deep /= "d";
  write_file(deep / "at50.py", "def at_fifty(): pass\n");
  write_file(deep / "d" / "at51.py", "def at_fifty_one(): pass\n");
  test::TempDir outside;
  write_file(outside.path() / "linked.py", "def via_folder_link(): pass\n");
  // A folder link is not followed, so via_folder_link never appears; the file link below is
  // indexed under the link's own name.
  fs::create_directory_symlink(outside.path(), dir.path() / "folder_link");
  write_file(outside.path() / "target.txt", "def via_file_link(): pass\n");
  fs::create_symlink(outside.path() / "target.txt", dir.path() / "file_link.py");
  // A file named only .py matches *.py and is listed, yet its def yields no symbol.
  write_file(dir.path() / ".py", "def hidden(): pass\n");
  // The upper-case extension matches neither pattern, so X.RS is not scanned.
  write_file(dir.path() / "X.RS", "fn upper() {}\n");
  write_file(dir.path() / "é.py", "def accented(): pass\n");
  // The 0xFF byte makes the content invalid UTF-8: the file counts as scanned but adds no symbols
  // and is not listed.
  write_file(dir.path() / "bad.py", "def bad(): pass\n\xff\n");

  const IndexSummary summary = build(dir.path(), std::vector<std::string>{"*.py", "*.rs", "?.py"});
  // at50, file_link, .py, é.py, bad.py.
  EXPECT_EQ(summary.files_scanned, 5u);
  const SearchResult all = search("", 1000);
  std::vector<std::string> names;
  for (const CodeSymbol& s : all.symbols) names.push_back(s.name);
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"accented", "at_fifty", "via_file_link"}));
  EXPECT_TRUE(has_file(all, "file_link.py"));
  EXPECT_TRUE(has_file(all, ".py"));
  EXPECT_FALSE(has_file(all, "bad.py"));
  // The four listed files are at50.py, file_link.py, .py and é.py.
  EXPECT_EQ(all.matching_files.size(), 4u);
}

TEST(CodeIndex, FailedRunKeepsThePreviousIndexAndPathErrorsAreWorded) {
  test::TempDir dir;
  write_file(dir.path() / "a.rs", "fn kept() {}\n");
  build(dir.path());
  // An unclosed bracket is refused as a glob, and the index built just before stays searchable.
  CommandResult<IndexSummary> bad = build_code_index(dir.path().string(), std::vector<std::string>{"*.rs", "["});
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message.rfind("Invalid glob pattern '[': ", 0), 0u) << bad.error().message;
  EXPECT_EQ(search("kept").symbols.size(), 1u);

  const std::string missing = (dir.path() / "nope").string();
  // The message carries the operating system's error text and number.
  EXPECT_EQ(build_code_index(missing, std::nullopt).error().message,
            "Cannot resolve path '" + missing + "': No such file or directory (os error 2)");
  // A path with an embedded NUL byte is also refused as unresolvable; only the text before the NUL
  // is checked.
  EXPECT_EQ(build_code_index(std::string("a\0b", 3), std::nullopt).error().message.rfind("Cannot resolve path 'a", 0), 0u);
  const std::string canonical = fs::canonical(dir.path() / "a.rs").string();
  // A file given with a "." component is reported by its canonical path.
  EXPECT_EQ(build_code_index((dir.path() / "." / "a.rs").string(), std::nullopt).error().message,
            "Path is not a directory: " + canonical);
  // None of these failed runs replaced the earlier index.
  EXPECT_EQ(search("kept").symbols.size(), 1u);
}

TEST(CodeIndex, SuccessfulRunLogsItsCountsAndTheRootUnquoted) {
  test::TempDir dir;
  // The folder name holds a space, so the logged root shows whether it gets quoted.
  write_file(dir.path() / "a b" / "m.py", "class One: pass\ndef two(): pass\n");
  const std::string root = fs::canonical(dir.path() / "a b").string();
  test::LogCapture capture;
  build(dir.path() / "a b");
  ASSERT_FALSE(build_code_index((dir.path() / "missing").string(), std::nullopt).ok());  // logs nothing
  // take() stops the capture; the failed build adds nothing, so exactly one line is expected.
  const std::string out = capture.take();
  const std::string tail = " INFO vyr_desktop::code_index: Codebase indexing complete files=1 symbols=2 root=" + root + "\n";
  ASSERT_GE(out.size(), tail.size());
  EXPECT_EQ(out.substr(out.size() - tail.size()), tail);
  EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 1);
}

TEST(CodeIndex, PatternsReplaceTheDefaultsAndAnEmptyListScansNothing) {
  test::TempDir dir;
  write_file(dir.path() / "a.rs", "fn code() {}\n");
  write_file(dir.path() / "notes.md", "fn in_markdown() {}\n");
  const IndexSummary md = build(dir.path(), std::vector<std::string>{"*.md"});
  EXPECT_EQ(md.files_scanned, 1u);
  EXPECT_EQ(md.symbols_found, 0u);
  // Patterns replace the defaults: notes.md is scanned, gives no symbols, yet its content is
  // searchable, while a.rs is skipped entirely.
  EXPECT_EQ(search("in_markdown").matching_files, std::vector<std::string>{"notes.md"});
  EXPECT_TRUE(search("code").matching_files.empty());

  const IndexSummary none = build(dir.path(), std::vector<std::string>{});
  EXPECT_EQ(none.files_scanned, 0u);
  // An empty pattern list scans nothing but still reports the canonical root.
  EXPECT_EQ(none.root_path, fs::canonical(dir.path()).string());
  const SearchResult empty = search("");
  EXPECT_TRUE(empty.symbols.empty());
  EXPECT_TRUE(empty.matching_files.empty());
  EXPECT_EQ(empty.total_matches, 0u);
  EXPECT_FALSE(build_code_index(dir.path().string(), std::vector<std::string>{"**/*.rs"}).value().files_scanned);
}

TEST(CodeIndex, ContentIsCutByCharactersAndSearchedWithFullCaseMapping) {
  test::TempDir dir;
  std::string two_byte;
  for (int i = 0; i < 60000; ++i) two_byte += "\u00E9";
  write_file(dir.path() / "wide.txt", two_byte + "needle");
  std::string late(100000, 'x');
  write_file(dir.path() / "late.txt", late + "haystack");
  write_file(dir.path() / "kelvin.txt", "\u212A");
  write_file(dir.path() / "dotted.txt", "\u0130");
  build(dir.path(), std::vector<std::string>{"*.txt"});
  // needle ends at character 60006 (byte 120006) and is found, while haystack ends at character
  // 100008 and is not, so the cut falls between those counts of characters.
  EXPECT_EQ(search("NEEDLE").matching_files, std::vector<std::string>{"wide.txt"});
  EXPECT_TRUE(search("haystack").matching_files.empty());
  EXPECT_EQ(search("k").matching_files, std::vector<std::string>{"kelvin.txt"});
  EXPECT_EQ(search("i\u0307").matching_files, std::vector<std::string>{"dotted.txt"});
  // The query comes back as typed, not case-mapped.
  EXPECT_EQ(search("NEEDLE").query, "NEEDLE");
}

TEST(CodeIndex, LimitsCapListsButNotTheTotal) {
  test::TempDir dir;
  std::string body;
  for (int i = 0; i < 60; ++i) body += "def item_" + std::to_string(i) + "(): pass\n";
  write_file(dir.path() / "a.py", body);
  write_file(dir.path() / "b.py", "def ITEM_X(): pass\n");
  build(dir.path());
  struct Case {
    std::optional<std::uint64_t> limit;
    std::size_t symbols, files;
  };
  // The search ignores case, so all 60 item_ symbols plus ITEM_X give 61 matches; a limit of 0
  // still returns one symbol, no limit gives 50, and 1000 gives all 61.
  for (const Case c : {Case{0, 1, 1}, Case{std::nullopt, 50, 2}, Case{1000, 61, 2}}) {
    const SearchResult r = search("Item_", c.limit);
    EXPECT_EQ(r.symbols.size(), c.symbols);
    EXPECT_EQ(r.matching_files.size(), c.files);
    EXPECT_EQ(r.total_matches, 61u);
  }
  // An empty query matches every symbol, and total_matches ignores the limit of 3.
  EXPECT_EQ(search("", 3).total_matches, 61u);
}

TEST(CodeIndex, SameRelativeTextFromTwoFilesKeepsTheLaterContentAndBothSymbols) {
  test::TempDir dir;
  // The backslash in this name becomes a slash, so both files map to a/b.py: both symbols are kept
  // under that one path, which is listed once.
  write_file(dir.path() / "a\\b.py", "def backslash_one(): pass\n");
  write_file(dir.path() / "a" / "b.py", "def slash_one(): pass\n");
  build(dir.path());
  const SearchResult all = search("", 100);
  EXPECT_EQ(all.total_matches, 2u);
  ASSERT_EQ(all.matching_files, std::vector<std::string>{"a/b.py"});
  for (const CodeSymbol& s : all.symbols) EXPECT_EQ(s.file_path, "a/b.py");
}

TEST(CodeIndex, RelativePathResolvesAgainstTheCurrentFolder) {
  test::TempDir dir;
  write_file(dir.path() / "pkg" / "m.py", "class Here: pass\n");
  const fs::path old = fs::current_path();
  fs::current_path(dir.path());
  const IndexSummary s = build("pkg");
  // The old folder is restored before any assertion, so a failure cannot leave later tests in the
  // temporary folder.
  fs::current_path(old);
  EXPECT_EQ(s.root_path, fs::canonical(dir.path() / "pkg").string());
  // Fixes the summary's key order; the root is encoded as JSON so characters in the path are
  // escaped the same way.
  EXPECT_EQ(nlohmann::ordered_json(s).dump(),
            R"({"files_scanned":1,"symbols_found":1,"complete":true,"root_path":)" + nlohmann::json(s.root_path).dump() + "}");
}

}  // namespace
}  // namespace vyr::code
