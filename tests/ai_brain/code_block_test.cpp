/*
 * Runs extract_code_block over a table of fenced texts, then checks the text format_app_error
 * gives for each error kind. Each case passes a text and an optional tag, and gives the block body
 * expected back, or nullopt where no block should be found. The table covers picking a block by
 * tag, falling back to the first block with a body, strict opener syntax, unclosed fences, which
 * Unicode characters count as tag characters or as white space, and trimming of the body.
 */
#include "ai_brain/code_block.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "base/app_error.h"

namespace vyr {
namespace {

// wanted nullopt means no tag is asked for, which differs from an empty tag: the empty tag matches
// only untagged blocks. expected nullopt means the call finds no block.
struct Case {
  const char* name;
  std::string text;
  std::optional<std::string> wanted;
  std::optional<std::string> expected;
};

// A python block followed by a json block, so asking for "json" and falling back to the first
// block give different bodies.
const std::string kPythonThenJson = "Here:\n```python\nprint(1)\n```\nand\n```json\n{\"a\": 1}\n```\n";

TEST(ExtractCodeBlock, Table) {
  const Case cases[] = {
      {"wanted second block", kPythonThenJson, "json", "{\"a\": 1}"},
      {"wanted tag absent falls back to first", kPythonThenJson, "go", "print(1)"},
      {"nothing wanted gives first", kPythonThenJson, std::nullopt, "print(1)"},
      {"tag compared without ASCII case", "```JSON\n{}\n```", "json", "{}"},
      {"blank wanted block skipped, never the fallback", "```json\n \n```\n```py\nx = 1\n```", "json", "x = 1"},
      {"blank wanted block then a wanted one with a body", "```json\n\n```\n```json\n[1]\n```", "json", "[1]"},
      {"empty first block passed over", "```\n```\n```sh\nls\n```", std::nullopt, "ls"},
      {"failed opener consumes nothing: its closing fence opens", "```c++\nx\n```\ny\n```", std::nullopt, "y"},
      {"CR before LF opens no block", "```json\r\n{}\n```", "json", std::nullopt},
      {"blank before the tag opens no block", "``` json\n{}\n```", "json", std::nullopt},
      {"unclosed block", "```json\n{}\n", "json", std::nullopt},
      {"no block at all", "just text", "json", std::nullopt},
      {"superscript digit is no word character", "```x\xC2\xB2\nA\n```", std::nullopt, std::nullopt},
      {"combining mark belongs to the tag", "```e\xCC\x81\nA\n```", std::nullopt, "A"},
      {"connector punctuation belongs to the tag", "```a\xE2\x80\xBF" "b\nA\n```", std::nullopt, "A"},
      {"non-ASCII case differs", "```\xC3\x84\nA\n```\n```\xC3\xA4\nB\n```", "\xC3\xA4", "B"},
      {"KELVIN SIGN is not k", "```\xE2\x84\xAA\nA\n```\n```k\nB\n```", "k", "B"},
      {"Unicode white space trimmed", "```\n\xC2\xA0{}\xE3\x80\x80\n```", std::nullopt, "{}"},
      {"zero width space is no white space", "```\n\xE2\x80\x8B\n```", std::nullopt, "\xE2\x80\x8B"},
      {"inner white space kept", "```\n  a\n\n  b  \n```", std::nullopt, "a\n\n  b"},
      {"empty wanted matches untagged", "```py\nA\n```\n```\nB\n```", "", "B"},
      {"nullopt is not the empty tag", "```py\nA\n```\n```\nB\n```", std::nullopt, "A"},
  };
  for (const Case& c : cases) {
    // The view points into the case's own string, which lives in the array for the whole loop.
    std::optional<std::string_view> wanted;
    if (c.wanted) wanted = *c.wanted;
    EXPECT_EQ(extract_code_block(c.text, wanted), c.expected) << c.name;
  }
}

TEST(ExtractCodeBlock, InvalidUtf8AroundABlockStillFindsIt) {
  // Stray bytes that are not valid UTF-8 outside the fences do not stop the search, but the second
  // call shows that an invalid byte inside the body finds no block.
  EXPECT_EQ(extract_code_block("\xFF```\nok\n```\xC3", std::nullopt), std::string("ok"));
  EXPECT_EQ(extract_code_block("```\n\xFE\n```", std::nullopt), std::nullopt);
}

// Each kind's prefix is not always its factory name: shell gives "WEBVIEW" and validation gives
// "VALID". An empty message still keeps the space after the colon.
TEST(AppError, TextIsPrefixThenMessage) {
  const struct {
    AppError error;
    const char* text;
  } cases[] = {
      {AppError::crypto("Decryption failed"), "CRYPTO: Decryption failed"},
      {AppError::update("u"), "UPDATE: u"},
      {AppError::network(""), "NETWORK: "},
      {AppError::fs("f"), "FS: f"},
      {AppError::validation("v"), "VALID: v"},
      {AppError::shell("s"), "WEBVIEW: s"},
      {AppError::config("c"), "CONFIG: c"},
      {AppError::telemetry("t"), "TELEMETRY: t"},
      {AppError::agent("a"), "AGENT: a"},
  };
  for (const auto& c : cases) EXPECT_EQ(format_app_error(c.error), c.text);
}

}  // namespace
}  // namespace vyr
