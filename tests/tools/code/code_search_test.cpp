// The content search against its definition, lower_full(content) containing lower_full(query), on
// texts that reach every path of the scan: ASCII around and between non-ASCII stretches, matches
// across their edges, the final sigma's context, mappings that change length.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "base/unicode.h"
#include "tests/support/temp_dir.h"
#include "tools/code/code_index.h"

namespace vyr::code {
namespace {

// Indexes one file per content, then checks every query's matching files against the definition.
void expect_same_as_definition(const std::vector<std::string>& contents, const std::vector<std::string>& queries) {
  test::TempDir dir;
  for (std::size_t i = 0; i < contents.size(); ++i)
    test::write_file(dir.path() / ("f" + std::to_string(i) + ".txt"), contents[i]);
  ASSERT_TRUE(build_code_index(dir.path().string(), std::vector<std::string>{"*.txt"}).ok());
  for (const std::string& query : queries) {
    CommandResult<SearchResult> r = search_code_index(query, 1000000);
    ASSERT_TRUE(r.ok());
    std::vector<std::string> got = r.value().matching_files, want;
    for (std::size_t i = 0; i < contents.size(); ++i)
      if (lower_full(contents[i]).find(lower_full(query)) != std::string::npos) want.push_back("f" + std::to_string(i) + ".txt");
    std::sort(got.begin(), got.end());
    std::sort(want.begin(), want.end());
    EXPECT_EQ(got, want) << "query \"" << query << "\"";
  }
}

TEST(CodeSearch, CaseFreeMatchesAcrossAsciiAndNonAsciiStretches) {
  const std::string long_ascii(5000, 'x');
  expect_same_as_definition(
      {"ΑΣ ", "ΑΣ.", "ΑΣ.Β", "ΑΣ'b", "x Σ y", "aΣ", "İstanbul", "Straße", "STRASSE", "\u212A elvin", "ÀB\nCD",
       long_ascii + "Éclair" + long_ascii + "TAIL", "Mixed Ünïcode and ASCII_Name here", "ǅemal", "plain ascii only",
       "résumé RÉSUMÉ", "edge" + long_ascii + "é", "é" + long_ascii + "edge", "ab:ΣΣ:cd", "naïve\tNAÏVE\r\n"},
      {"ς ", "σ.", "ας", "aσ", "aς", "σ", "ς", "i̇s", "İS", "ss", "straße", "k", "kelvin", "k elvin", "b\ncd", "x" + std::string(40, 'x') + "é",
       "éclair" + std::string(3, 'x'), "tail", "ünïcode and ascii", "e and", "ǆ", "Ǆemal", "résumé r", "é r", "Ascii Only",
       "ge" + std::string(10, 'x'), "xé", "éx", ":σς:", "ve\tn", "\r\n", "", "zzz", "naï", "ÏVE"});
}

TEST(CodeSearch, RandomTextsAgreeWithTheDefinition) {
  const std::vector<std::string> alphabet{"a", "A", "b", "S", "s", "Σ", "σ", "ς", "ß", "İ", "i", "é", "É",
                                          ".", "'", " ", "\n", "\u212A", "k", "ǅ", "x", ":"};
  std::mt19937 rng(17);
  std::vector<std::string> contents, queries;
  for (int i = 0; i < 60; ++i) {
    std::string text;
    const int length = 1 + static_cast<int>(rng() % 40);
    for (int k = 0; k < length; ++k) text += alphabet[rng() % alphabet.size()];
    contents.push_back(text);
  }
  for (int i = 0; i < 120; ++i) {
    std::string q;
    const int length = 1 + static_cast<int>(rng() % 4);
    for (int k = 0; k < length; ++k) q += alphabet[rng() % alphabet.size()];
    queries.push_back(q);
  }
  expect_same_as_definition(contents, queries);
}

}  // namespace
}  // namespace vyr::code
