// generate_tests and its two counting helpers.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <string>

#include "ai_brain/test_generation.h"
#include "tests/ai_brain/ai_fixture.h"
#include "tests/support/log_capture.h"
#include "tests/support/http_server.h"
#include "tests/support/temp_dir.h"

namespace vyr {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using test::HttpServer;
using test::Reply;

// Builds the JSON arguments for a generate_tests call; testFramework is always "pytest", and
// "style" is set only when one is given, so leaving it out lets the command use its default style.
json args(const std::string& path, const char* language = "Python", std::optional<std::string> style = std::nullopt) {
  json a = {{"filePath", path}, {"language", language}, {"testFramework", "pytest"}};
  if (style) a["style"] = *style;
  return a;
}

// Returns n copies of "x\n", so the text has exactly n lines; this sizes the source and test texts
// for the coverage estimate.
std::string lines(int n) {
  std::string s;
  for (int i = 0; i < n; ++i) s += "x\n";
  return s;
}

// count_tests picks its pattern from the lower-cased language name, so "py", "PYTHON" and "Python"
// count alike, and "testA" without an underscore is not a Python test. White space and word
// boundaries follow Unicode classes, not ASCII alone, as the non-breaking space and letter cases
// show.
TEST(TestCounting, PatternsFollowTheLowerCasedLanguageWithUnicodeClasses) {
  struct Case {
    const char* language;
    const char* code;
    std::uint32_t count;
  };
  const Case cases[] = {
      {"Python", "def test_a():\ndef test_b():\ndef testA():", 2},
      {"py", "def test_\xC3\xB1" "and\xC3\xBA():", 1},
      {"PYTHON", "def\u00A0test_x", 1},  // NBSP is white space
      {"javascript", "submit(", 0},
      {"ts", "it ('a'); test('b')", 2},
      {"js", "\xC3\xB1it (", 0},  // a letter before "it": no word boundary
      {"Go", "func TestA(t *testing.T)\nfunc TestB(", 2},
      {"C#", "[Test]\n[Fact]\n[Theory]", 3},
      {"csharp", "[Fact]", 1},
      {"Java", "@Test @Test", 2},
      {"rust", "#[test]\n#[tokio::test]", 2},
      {"kotlin", "test(", 1},  // every other language counts calls of test and it
  };
  for (const Case& c : cases) {
    // One loop runs every case, so the trace names the language and code of the case that failed.
    SCOPED_TRACE(std::string(c.language) + ": " + c.code);
    EXPECT_EQ(count_tests(c.code, c.language), c.count);
  }
}

// The expected values fit test lines divided by source lines, times 60, rounded to one decimal and
// held between 10 and 95. For example, 5/7 × 60 = 42.86 gives 42.9, 1/10 gives 6 and is raised to
// 10, and 100/1 is cut to 95. Zero source lines also give 10 instead of a division fault.
TEST(TestCounting, CoverageFromLineCounts) {
  struct Case {
    int test_lines;
    int source_lines;
    double coverage;
  };
  const Case cases[] = {{1, 10, 10.0}, {5, 7, 42.9}, {100, 1, 95.0}, {3, 16, 11.3}, {0, 0, 10.0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.test_lines) + "/" + std::to_string(c.source_lines));
    // EXPECT_EQ compares doubles exactly, so the rounded estimate must equal the literal bit for
    // bit.
    EXPECT_EQ(estimate_coverage(lines(c.test_lines), lines(c.source_lines)), c.coverage);
  }
}

// Fixture whose file() writes content into a fresh temporary directory and returns the path as a
// string for the command arguments.
class GenerateTests : public ::testing::Test {
 protected:
  std::string file(const std::string& name, const std::string& content) {
    const auto path = dir_.path() / name;
    test::write_file(path, content);
    return path.string();
  }
  test::TempDir dir_;
};

// Every file check comes before the provider lookup, and each call must return within a second. A
// FIFO or /dev/zero would block or never end if read, so these must be refused by file type before
// any read.
TEST_F(GenerateTests, RefusesWhatIsNotAReadableTextFileAtOnce) {
  const std::string fifo = (dir_.path() / "fifo").string();
  // A named pipe: opening it for reading would wait for a writer.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::string folder = dir_.path().string();
  const std::string missing = (dir_.path() / "missing.py").string();
  // latin1 is not valid UTF-8. blank holds only characters the command treats as white space, so
  // it is refused as empty instead of being sent.
  const std::string latin1 = file("latin1.py", "caf\xE9");
  const std::string blank = file("blank.py", "\xE3\x80\x80\n \n");
  const std::string bom = file("bom.py", "\xEF\xBB\xBF");
  struct Case {
    std::string path;
    std::string rejection;
  };
  const Case cases[] = {
      {missing, "Failed to read source file '" + missing + "': No such file or directory"},
      {fifo, "Failed to read source file '" + fifo + "': not a regular file"},
      {"/dev/zero", "Failed to read source file '/dev/zero': not a regular file"},
      {folder, "Failed to read source file '" + folder + "': Is a directory"},
      {latin1, "Failed to read source file '" + latin1 + "': file is not valid UTF-8"},
      {blank, "Source file '" + blank + "' is empty"},
      // U+FEFF is not white space: the file goes on to the provider check.
      {bom, "No active AI provider configured. Set one in AI Brain settings."},
  };
  test::Desktop desktop;  // no provider at all: the file is checked first
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    // The timer catches any check that reads or waits on the file instead of refusing it at once.
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(desktop.call("generate_tests", args(c.path)), Answer::rejected(c.rejection));
    EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
  }
}

TEST_F(GenerateTests, SendsBothPromptsAndAnswersTheExtractedBlock) {
  HttpServer fake;
  // The fenced block sits between other text. Only its contents become test_code, and the newline
  // before the closing fence is dropped.
  const std::string reply = "Here:\n```python\ndef test_a():\n    pass\ndef test_b():\n    pass\n```\nBye";
  // Every request gets the same chat-completion body, with the reply in
  // choices[0].message.content.
  fake.set_default(Reply::full(200, json({{"choices", {{{"message", {{"content", reply}}}}}}}).dump()));
  test::Desktop desktop(test::config_with(test::test_provider("P", "openai", fake.url("/v1"))));
  const std::string source = "def add(a, b):\n    return a + b\n";
  const std::string path = file("calc.py", source);

  test::LogCapture capture;
  const Answer answer = desktop.call("generate_tests", args(path));
  const std::string log = capture.take();
  ASSERT_TRUE(answer.ok) << answer.text;
  // test_count is 2 from the two "def test_" lines. The extracted code has 4 lines over 2 source
  // lines, so 4/2 × 60 = 120 is cut to the 95.0 cap.
  EXPECT_EQ(answer.text,
            R"({"language":"Python","framework":"pytest","test_code":"def test_a():\n    pass\ndef test_b():\n    pass","estimated_coverage":95.0,"test_count":2,"file_path":")" +
                path + "\"}");

  const json body = json::parse(fake.requests().at(0).body);
  // No style is given, so the default comprehensive style line appears. The language is used
  // exactly as the caller wrote it, both here and in the fence hint.
  const std::string system =
      "You are an expert test engineer. Generate high-quality tests for the provided source file.\n"
      "Language: Python\nTest framework: pytest\nSource file: " + path +
      "\nStyle: Generate comprehensive tests covering normal cases, edge cases, error conditions, and boundary "
      "values.\n\nReturn ONLY the test code wrapped in a code fence (```Python ... ```). Include comments explaining "
      "what each test verifies. Do NOT include any other text outside the code fence.";
  // The source keeps its own trailing newline, so an extra "\n" before the closing fence leaves a
  // blank line inside the fence.
  const std::string user = "Generate tests for this source file (Python):\n\n```Python\n" + source + "\n```";
  EXPECT_EQ(body["messages"],
            json::array({{{"content", system}, {"role", "system"}}, {{"content", user}, {"role", "user"}}}))
      << "the configured system prompt is not added in front";

  // The request line must be logged before the router's success line. The summary line prints
  // coverage as a whole percent.
  const std::size_t requesting = log.find(" INFO vyr_desktop::test_generator: generate_tests: requesting Python tests for '" +
                                          path + "' using framework 'pytest'\n");
  const std::size_t generated =
      log.find(" INFO vyr_desktop::test_generator: generate_tests: generated 2 tests for Python (95% estimated coverage)\n");
  ASSERT_NE(requesting, std::string::npos) << log;
  ASSERT_NE(generated, std::string::npos) << log;
  EXPECT_LT(requesting, log.find("Chat completion succeeded"));
}

// Only the exact names "unit", "minimal" and "integration" map to fixed style sentences. "Unit"
// differs in case and is sent as it stands, and an empty style gives an empty style line, not the
// default.
TEST_F(GenerateTests, StyleIsLookedUpExactlyElseSentAsItIs) {
  HttpServer fake;
  // A fence with no language tag is still extracted.
  fake.set_default(Reply::full(200, R"({"choices":[{"message":{"content":"```\nx\n```"}}]})"));
  test::Desktop desktop(test::config_with(test::test_provider("P", "openai", fake.url("/v1"))));
  const std::string path = file("a.py", "x = 1");
  struct Case {
    std::optional<std::string> style;
    std::string line;
  };
  const Case cases[] = {
      {"unit", "Style: Generate focused unit tests for individual functions and methods.\n"},
      {"minimal", "Style: Generate minimal tests covering only the core happy paths.\n"},
      {"integration", "Style: Generate integration tests that verify component interactions.\n"},
      {"Unit", "Style: Unit\n"},
      {"", "Style: \n"},
  };
  for (const Case& c : cases) {
    // Every case sets a style, so the optional here always holds a value.
    SCOPED_TRACE(*c.style);
    ASSERT_TRUE(desktop.call("generate_tests", args(path, "py", c.style)).ok);
    // The server keeps every request, so back() is the one sent by this iteration.
    const json body = json::parse(fake.requests().back().body);
    EXPECT_NE(body["messages"][0]["content"].get<std::string>().find(c.line), std::string::npos);
  }
}

// Queued replies are used in order: the first call gets the unfenced reply, and the second gets a
// reply delayed past the provider's timeout.
TEST_F(GenerateTests, ReplyWithoutFenceIsTakenWholeAndRouterFailuresAreWrapped) {
  HttpServer fake;
  // With no fence, the whole content is taken as test code. Its two "it (" calls count as tests
  // for "js".
  fake.push(Reply::full(200, R"({"choices":[{"message":{"content":"it (1)\nit (2)\n"}}]})"));
  // A 3-second delay against timeout_secs = 1 makes the second call time out.
  fake.push(Reply::full(200, "{}").delayed(3000ms));
  AiProviderConfig p = test::test_provider("P", "openai", fake.url("/v1"));
  p.timeout_secs = 1;
  test::Desktop desktop(test::config_with(p));
  const std::string path = file("a.js", lines(10));

  test::LogCapture capture;
  const Answer answer = desktop.call("generate_tests", args(path, "js"));
  const std::string log = capture.take();
  ASSERT_TRUE(answer.ok) << answer.text;
  const json result = json::parse(answer.text);
  EXPECT_EQ(result["test_code"], "it (1)\nit (2)\n");
  EXPECT_EQ(result["test_count"], 2);
  // 2 test lines over 10 source lines: 2/10 × 60 = 12.0, which lies inside the 10–95 range.
  EXPECT_EQ(result["estimated_coverage"], 12.0);
  EXPECT_NE(log.find(" WARN vyr_desktop::test_generator: No code block found in AI response for " + path + "\n"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("(12% estimated coverage)"), std::string::npos) << log;

  // The router's timeout error is not shown raw: the answer prefixes it with "AI brain error: ".
  EXPECT_EQ(desktop.call("generate_tests", args(path, "js")),
            Answer::rejected("AI brain error: NETWORK: Request timed out after 1s"));
}

}  // namespace
}  // namespace vyr
