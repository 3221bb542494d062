/*
 * Turns one source file into generated test code. The file is read and checked before the active
 * provider is taken, so a bad file never reaches the configuration or the network. Two prompts
 * then go through chat_with_provider, and the reply's code block in the requested language, or the
 * whole reply, becomes the test code. A per-language regex count and a line-ratio coverage
 * estimate describe it.
 */
#include "ai_brain/test_generation.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cerrno>
#include <cmath>
#include <fcntl.h>
#include <sys/stat.h>
#include <utility>
#include <vector>

#include "ai_brain/active_provider.h"
#include "ai_brain/chat_router.h"
#include "ai_brain/code_block.h"
#include "base/io.h"
#include "base/log.h"
#include "base/regex.h"
#include "base/text.h"
#include "base/unicode.h"

namespace vyr {

namespace {

std::string_view test_pattern(std::string_view language) {
  const std::string lower = lower_full(language);
  // Example: "Python" lower-cases to "python" and counts "def test_..." definitions; an unknown
  // language such as "TypeScript" counts test( and it( calls.
  if (lower == "py" || lower == "python") return R"(\bdef\s+test_\w+)";
  if (lower == "go") return R"(\bfunc\s+Test\w+)";
  if (lower == "c#" || lower == "csharp") return R"(\[Test\]|\[Fact\]|\[Theory\])";
  if (lower == "java") return "@Test";
  if (lower == "rust") return R"(#\[test\]|#\[tokio::test\])";
  return R"(\b(test|it)\s*\()";
}

std::string shortest(double value) {
  std::array<char, 32> buffer{};
  const auto [end, ec] = std::to_chars(buffer.data(), buffer.data() + buffer.size(), value);
  // to_chars gives the shortest text that round-trips, e.g. 42.5 becomes "42.5" where to_string
  // would give "42.500000"; to_string is used only if to_chars reports an error.
  return ec == std::errc() ? std::string(buffer.data(), end) : std::to_string(value);
}

// Joins with one LF between lines and none at the end, so an empty entry between "a" and "b"
// yields a blank line: a, LF, LF, b.
std::string join_lines(std::initializer_list<std::string> lines) {
  std::string out;
  bool first = true;
  for (const std::string& line : lines) {
    if (!first) out += '\n';
    out += line;
    first = false;
  }
  return out;
}

}  // namespace

void to_json(nlohmann::ordered_json& j, const TestGenerationResult& r) {
  j = nlohmann::ordered_json::object();
  j["language"] = r.language;
  j["framework"] = r.framework;
  j["test_code"] = r.test_code;
  j["estimated_coverage"] = r.estimated_coverage;
  j["test_count"] = r.test_count;
  j["file_path"] = r.file_path;
}

std::string test_style_instruction(const std::optional<std::string>& style) {
  // Matching is exact and case-sensitive, so "Unit" is not "unit" and is passed through as the
  // instruction itself.
  const std::string_view s = style ? std::string_view(*style) : std::string_view("comprehensive");
  if (s == "minimal") return "Generate minimal tests covering only the core happy paths.";
  if (s == "integration") return "Generate integration tests that verify component interactions.";
  if (s == "unit") return "Generate focused unit tests for individual functions and methods.";
  if (s == "comprehensive") {
    return "Generate comprehensive tests covering normal cases, edge cases, error conditions, and boundary values.";
  }
  return std::string(s);
}

std::uint32_t count_tests(std::string_view code, std::string_view language) {
  std::string error;
  const std::optional<Regex> regex = Regex::compile(test_pattern(language), &error);
  // The pattern is compiled on every call; if compiling fails the count is simply zero.
  if (!regex) return 0;
  std::uint32_t count = 0;
  Regex::Match match;
  std::size_t at = 0;
  while (at <= code.size() && regex->search(code, at, match) == Regex::Status::Found) {
    ++count;
    const Regex::Group whole = *match.groups[0];
    // Resuming at the match end keeps matches non-overlapping; stepping one byte past an empty
    // match keeps the loop advancing, and the size check stops it once past the end.
    at = whole.end > whole.begin ? whole.end : whole.end + 1;  // the patterns never match empty
  }
  return count;
}

double estimate_coverage(std::string_view test_code, std::string_view source) {
  const double t = static_cast<double>(count_lines(test_code));
  const double s = static_cast<double>(std::max<std::uint64_t>(count_lines(source), 1));
  // Example: 30 test lines against 100 source lines give 18.0; 300 give 180, clamped to 95; an
  // empty source counts as one line.
  const double ratio = std::clamp(t / s * 60.0, 10.0, 95.0);
  return std::round(ratio * 10.0) / 10.0;
}

SourceRead read_source_file(const std::string& path) {
  // O_NONBLOCK keeps opening a FIFO from waiting for a writer; the descriptor closes on every
  // return through UniqueFd.
  const UniqueFd file(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  if (!file) return {std::nullopt, system_error_text(errno)};
  const int fd = file.get();
  struct stat st{};
  if (::fstat(fd, &st) != 0) return {std::nullopt, system_error_text(errno)};
  if (S_ISDIR(st.st_mode)) return {std::nullopt, system_error_text(EISDIR)};
  // Directories get the system's EISDIR text; FIFOs, devices and sockets get a fixed text.
  if (!S_ISREG(st.st_mode)) return {std::nullopt, "not a regular file"};
  std::string text;
  int error;
  // read_all's result is used as an errno value: EAGAIN, possible because the descriptor is
  // non-blocking, retries; 0 is success; anything else fails.
  while ((error = read_all(fd, text)) == EAGAIN) {
  }
  if (error != 0) return {std::nullopt, system_error_text(error)};
  if (!is_valid_utf8(text)) return {std::nullopt, "file is not valid UTF-8"};
  return {std::move(text), {}};
}

CommandResult<TestGenerationResult> generate_tests(AppState& state, const std::string& file_path,
                                                   const std::string& language, const std::string& test_framework,
                                                   const std::optional<std::string>& style) {
  SourceRead source = read_source_file(file_path);
  if (!source.text) return CommandError{"Failed to read source file '" + file_path + "': " + source.error};
  if (trim_white_space(*source.text).empty()) return CommandError{"Source file '" + file_path + "' is empty"};

  CommandResult<ChatTarget> target = take_active_provider(state);
  if (!target.ok()) return target.error();

  const std::string instruction = test_style_instruction(style);
  // The fence hint names the language so the reply's block tag can match the wanted tag in
  // extract_code_block.
  const std::string system_prompt = join_lines({
      "You are an expert test engineer. Generate high-quality tests for the provided source file.",
      "Language: " + language,
      "Test framework: " + test_framework,
      "Source file: " + file_path,
      "Style: " + instruction,
      "",
      "Return ONLY the test code wrapped in a code fence (```" + language +
          " ... ```). Include comments explaining what each test verifies. Do NOT include any other text outside "
          "the code fence.",
  });
  const std::string user_prompt = join_lines({
      "Generate tests for this source file (" + language + "):",
      "",
      "```" + language,
      *source.text,
      "```",
  });
  const std::vector<ChatMessage> messages{{"system", system_prompt}, {"user", user_prompt}};

  log::info(kTestGeneratorTarget, "generate_tests: requesting " + language + " tests for '" + file_path +
                                      "' using framework '" + test_framework + "'");
  const ChatTarget& t = target.value();
  AppResult<std::string> reply = chat_with_provider(t.provider, t.config, messages);
  if (!reply) return CommandError{"AI brain error: " + reply.error().text()};

  // The language is the wanted tag, compared without ASCII case; without a tagged block the first
  // other non-empty block is taken, and without any block the whole reply becomes the test code,
  // so both counts then describe the raw reply.
  std::optional<std::string> block = extract_code_block(reply.value(), std::string_view(language));
  if (!block) log::warn(kTestGeneratorTarget, "No code block found in AI response for " + file_path);
  TestGenerationResult result;
  result.language = language;
  result.framework = test_framework;
  result.test_code = block ? std::move(*block) : std::move(reply).value();
  result.test_count = count_tests(result.test_code, language);
  result.estimated_coverage = estimate_coverage(result.test_code, *source.text);
  result.file_path = file_path;
  log::info(kTestGeneratorTarget, "generate_tests: generated " + std::to_string(result.test_count) + " tests for " +
                                      language + " (" + shortest(result.estimated_coverage) + "% estimated coverage)");
  return result;
}

}  // namespace vyr
