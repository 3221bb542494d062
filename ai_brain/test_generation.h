// generate_tests: asks the active provider to write tests for one source file, and answers the test
// code with a test count and a rough coverage estimate. Nothing is written or run.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "ipc/command_result.h"

namespace vyr {

struct AppState;

// The log target of test generation.
inline constexpr std::string_view kTestGeneratorTarget = "vyr_desktop::test_generator";

// The answer; JSON keys in this order.
struct TestGenerationResult {
  std::string language;
  std::string framework;
  std::string test_code;
  double estimated_coverage = 0.0;
  std::uint32_t test_count = 0;
  std::string file_path;

  bool operator==(const TestGenerationResult&) const = default;
};
void to_json(nlohmann::ordered_json& j, const TestGenerationResult& r);

// The instruction a style selects: "minimal", "integration", "unit" and "comprehensive" (also for an
// absent style) pick their sentences, matched exactly; any other text is returned as it is.
std::string test_style_instruction(const std::optional<std::string>& style);

// The number of non-overlapping matches of the language's test pattern in code. The language is
// lower-cased (full Unicode, root locale) and picks "py"/"python", "go", "c#"/"csharp", "java",
// "rust", or, for every other value, the JavaScript pattern. \b \s \w are Unicode-aware.
std::uint32_t count_tests(std::string_view code, std::string_view language);

// t / max(s, 1) * 60 over the line counts (count_lines) of test code and source, clamped to [10, 95] and rounded
// to one decimal with halves away from zero.
double estimate_coverage(std::string_view test_code, std::string_view source);

// Reads the file whole as strict UTF-8, refusing at once anything but a regular file (a FIFO is
// never waited on). The error is the system's description, "not a regular file" or "file is not
// valid UTF-8".
struct SourceRead {
  std::optional<std::string> text;
  std::string error;
};
SourceRead read_source_file(const std::string& path);

// The command, in this order: read the file ("Failed to read source file '{p}': {e}"), refuse a
// file of only Unicode white space ("Source file '{p}' is empty"), take the active provider (the
// chat commands' texts), build the two prompts, ask the router ("AI brain error: NETWORK: ..."),
// then take the code block and count. The ai_config lock is held only for the provider lookup.
CommandResult<TestGenerationResult> generate_tests(AppState& state, const std::string& file_path,
                                                   const std::string& language, const std::string& test_framework,
                                                   const std::optional<std::string>& style);

}  // namespace vyr
