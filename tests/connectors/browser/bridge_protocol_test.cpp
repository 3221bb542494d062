// The bridge's line protocol without a bridge: request lines, reply parsing, the extraction script.
#include "connectors/browser/bridge_protocol.h"

#include <cstdio>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "base/io.h"
#include "platform/process.h"
#include "tests/support/temp_dir.h"

namespace vyr::browser {
namespace {

using std::string;

// Converting to ordered_json keeps the struct's declaration order and its snake_case names, and
// each nullopt text becomes null rather than being left out.
TEST(BrowserResultRecord, FieldsComeOutInDeclarationOrderWithNullForAbsentTexts) {
  BrowserResult browser{true, "Title", std::nullopt, "body", std::nullopt, std::nullopt};
  EXPECT_EQ(nlohmann::ordered_json(browser).dump(),
            R"({"success":true,"title":"Title","url":null,"body_preview":"body","screenshot_base64":null,"error":null})");
}

// Each request is one JSON object followed by LF, with "command" first and every field left unset
// omitted. full_page is written under the key fullPage. Strings are escaped as JSON but non-ASCII
// UTF-8 stays raw, while an ill-formed byte becomes U+FFFD.
TEST(BridgeRequestLine, KeysInOrderAbsentOnesLeftOut) {
  EXPECT_EQ(request_line({.command = "launch"}), "{\"command\":\"launch\"}\n");
  EXPECT_EQ(request_line({.command = "goto", .url = " x "}), "{\"command\":\"goto\",\"url\":\" x \"}\n");
  EXPECT_EQ(request_line({.command = "fill", .selector = "#q", .text = "a\"b\nc"}),
            "{\"command\":\"fill\",\"selector\":\"#q\",\"text\":\"a\\\"b\\nc\"}\n");
  EXPECT_EQ(request_line({.command = "screenshot", .full_page = false}),
            "{\"command\":\"screenshot\",\"fullPage\":false}\n");
  EXPECT_EQ(request_line({.command = "goto", .url = "h\xC3\xA9\xFF"}),
            "{\"command\":\"goto\",\"url\":\"h\xC3\xA9\xEF\xBF\xBD\"}\n");  // raw UTF-8; a stray byte replaced
}

// Accepted replies may carry surrounding white space and a CRLF. Reply keys are camelCase
// (bodyPreview, screenshotBase64) and are matched after their escapes are decoded. Unknown keys
// are skipped even when repeated or when they hold a lone surrogate or an out-of-range number. The
// 16 MiB title (16 << 20 bytes) must still parse.
TEST(BridgeReply, AcceptedLines) {
  struct Case {
    string line;
    BrowserResult expected;
  };
  const string big(16 << 20, 't');
  const Case cases[] = {
      {"{\"success\":true}\n", {.success = true}},
      {" {\"success\":false,\"error\":\"e\"} \r\n", {.success = false, .error = "e"}},
      {"{\"success\":true,\"title\":null,\"url\":\"u\",\"bodyPreview\":\"b\\n\\u00e9\",\"screenshotBase64\":\"iV\"}",
       {.success = true, .url = "u", .body_preview = "b\n\xC3\xA9", .screenshot_base64 = "iV"}},
      // Unknown keys are skipped whatever they hold, repeated ones too.
      {"{\"x\":1,\"x\":[{\"a\":[]},{}],\"success\":true,\"y\":1e400,\"z\":\"\\ud800\",\"w\":-0.5e-3}",
       {.success = true}},
      {"{\"\\u0073uccess\":true,\"t\\u0069tle\":\"a\"}", {.success = true, .title = "a"}},  // escaped key names
      {"{\"success\":true,\"title\":\"" + big + "\"}\n", {.success = true, .title = big}},
  };
  for (const Case& c : cases) {
    Result<BrowserResult> reply = parse_reply(c.line);
    // Messages are cut to 200 bytes because one case is 16 MiB long.
    ASSERT_TRUE(reply.ok()) << c.line.substr(0, 200) << ": " << reply.error().substr(0, 200);
    EXPECT_EQ(reply.value(), c.expected) << c.line.substr(0, 200);
  }
}

// A refusal carries "Parse error: " plus the line after trimming. The line is refused for a
// missing or non-boolean success, a known key of the wrong type or given twice, a second object, a
// BOM, a NUL, bad JSON, or a lone surrogate in a known value.
TEST(BridgeReply, RefusedLinesAnswerTheTrimmedLine) {
  const string nbsp = "\xC2\xA0";
  const string refused[] = {
      "{\"title\":\"a\"}",                                 // no success
      "{\"success\":\"true\"}",                            // not a boolean
      "{\"success\":true,\"title\":5}",                    // a known key of another type
      "{\"success\":true,\"title\":\"a\",\"title\":\"b\"}",  // a known key twice
      "{\"success\":true,\"success\":true}",
      "{\"success\":true}{\"success\":true}",              // two objects
      "[true]",
      "\xEF\xBB\xBF{\"success\":true}",                    // a byte-order mark
      string("{\"success\":true}\0x", 18),                 // NUL then more
      "{\"success\":true,}",
      "{\"success\":true,\"x\":01}",
      "{\"success\":true,\"x\":\"\\q\"}",
      "{\"success\":true,\"x\":[1,]}",
      "{\"success\":true,\"title\":\"\\ud800\"}",          // a lone surrogate in a known value
      "oops",
  };
  for (const string& line : refused) {
    Result<BrowserResult> reply = parse_reply(line + "\n");
    ASSERT_FALSE(reply.ok()) << line;
    EXPECT_EQ(reply.error(), "Parse error: " + line) << line;
  }
  // White space is trimmed as Unicode knows it: a trailing NBSP goes too.
  Result<BrowserResult> nb = parse_reply(" {\"title\":\"a\"}" + nbsp + "\r\n");
  // This reply is refused like the others, and its error text shows the trimmed line.
  ASSERT_FALSE(nb.ok());
  EXPECT_EQ(nb.error(), "Parse error: {\"title\":\"a\"}");
  // An empty or blank line is refused with nothing after the prefix.
  EXPECT_EQ(parse_reply("").error(), "Parse error: ");
  EXPECT_EQ(parse_reply(" \n").error(), "Parse error: ");
}

// The default script is used for nullopt or an empty list, and its length is pinned at 46 bytes.
// Otherwise only the first selector is used and the rest are ignored. An empty first selector
// gives an empty literal, not the default.
TEST(ExtractScript, DefaultAndSelectorScripts) {
  const string kDefault = "document.body?.innerText?.slice(0, 5000) ?? ''";
  EXPECT_EQ(kDefault.size(), 46u);
  EXPECT_EQ(build_extract_script(std::nullopt), kDefault);
  EXPECT_EQ(build_extract_script(std::vector<string>{}), kDefault);
  const string prefix = "Array.from(document.querySelectorAll('";
  const string suffix = "')).map(el => el.innerText).join('\\n')";
  EXPECT_EQ(build_extract_script(std::vector<string>{"a", "b"}), prefix + "a" + suffix);
  EXPECT_EQ(build_extract_script(std::vector<string>{""}), prefix + suffix);
  EXPECT_EQ(build_extract_script(std::vector<string>{"", "a"}), prefix + suffix);
}

// The built script, run in Node's vm with a stub querySelectorAll, must receive each selector as
// written: nothing escapes the literal and nothing is escaped twice.
TEST(ExtractScript, SelectorsReachTheScriptUnchanged) {
  // Each selector holds something that would end or change a single-quoted JavaScript literal if
  // written raw. These are an apostrophe, a backslash, LF, CR, the line and paragraph separators,
  // a tab with a NUL, and a 4-byte character.
  const string selectors[] = {"it's", "a\\b", "a\nb", "a\rb", "a\xE2\x80\xA8" "b", "a\xE2\x80\xA9" "b",
                              "\\'", "t\tn" + string(1, '\0') + "x", "\xF0\x9F\x98\x80"};
  test::TempDir dir;
  // The script and the expected selector go to separate files. The harness only reads them, so the
  // selector bytes never pass through a literal in the checking program itself.
  string checks = "const vm = require('node:vm');\nconst fs = require('node:fs');\nlet bad = 0;\n";
  for (std::size_t i = 0; i < std::size(selectors); ++i) {
    const string script_file = (dir.path() / ("s" + std::to_string(i) + ".js")).string();
    const string want_file = (dir.path() / ("w" + std::to_string(i))).string();
    std::ofstream(script_file, std::ios::binary) << build_extract_script(std::vector<string>{selectors[i]});
    std::ofstream(want_file, std::ios::binary) << selectors[i];
    // The stub document records the argument given to querySelectorAll. The script runs in a new
    // context that holds only document and Array. On a mismatch the index and the JSON of what
    // arrived are logged, and bad is incremented.
    checks += "{ let got; const document = { querySelectorAll(s) { got = s; return []; } };\n"
              "  vm.runInNewContext(fs.readFileSync('" + script_file + "', 'utf8'), { document, Array });\n"
              "  if (got !== fs.readFileSync('" + want_file + "', 'utf8')) { bad++; console.log('selector " +
              std::to_string(i) + ":', JSON.stringify(got)); } }\n";
  }
  checks += "process.exit(bad ? 1 : 0);\n";
  // node must be found on PATH. It exits 0 only when every selector arrived unchanged, and the run
  // is given 60 seconds.
  ProcessResult run = run_process({.program = "node", .args = {"-e", checks}, .timeout = std::chrono::seconds(60)});
  ASSERT_TRUE(run.ran()) << run.error();
  EXPECT_EQ(run.status, 0) << run.out << run.err;
}

}  // namespace
}  // namespace vyr::browser
