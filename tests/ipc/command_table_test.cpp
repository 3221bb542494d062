#include "ipc/command_table.h"

#include <gtest/gtest.h>
#include <string>

namespace vyr {
namespace {

TEST(CommandTable, EveryRowIsFoundByItsOwnName) {
  for (std::size_t i = 0; i < kCommands.size(); ++i) {
    // A copy, so that the lookup cannot succeed by comparing pointers.
    const std::string name(kCommands[i].name);
    EXPECT_EQ(find_command(name), i) << name;
  }
}

TEST(CommandTable, LookupIsExact) {
  const std::pair<const char*, bool> cases[] = {
      {"ai_chat", true},                    // 7 bytes, the shortest
      {"git_add", true},                    // 7
      {"git_log", true},                    // 7
      {"browser_extract_content", true},    // 23, the longest
      {"search_codebase_command", true},    // 23
      {"Ai_chat", false},                   // capital A
      {"ai_chat ", false},                  // trailing blank
      {" ai_chat", false},                  // leading blank
      {"ai_cha", false},                    // 6 bytes
      {"compute_diff", false},              // the page's name that is not a command
      {"browser_extract_content_", false},  // 24 bytes
      {"search_codebase_commanD", false},   // differs in the last byte of a 16+ byte compare
      {"", false},
  };
  for (const auto& [name, known] : cases) {
    EXPECT_EQ(find_command(name) != kNoCommand, known) << '"' << name << '"';
  }
  // An embedded NUL is a byte like any other.
  EXPECT_EQ(find_command(std::string_view("ai_chat\0", 8)), kNoCommand);
  EXPECT_EQ(find_command(std::string_view("ai\0chat", 7)), kNoCommand);
}

TEST(CommandTable, RowsCarryTheirHandles) {
  const std::pair<const char*, HandleArg> cases[] = {{"ai_chat_stream", HandleArg::App},
                                                     {"check_for_updates", HandleArg::App},
                                                     {"install_update", HandleArg::App},
                                                     {"execute_code_stream", HandleArg::Window},
                                                     {"ai_chat", HandleArg::None}};
  for (const auto& [name, handle] : cases) EXPECT_EQ(kCommands[find_command(name)].handle, handle) << name;
}

}  // namespace
}  // namespace vyr
