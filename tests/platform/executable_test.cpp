#include "platform/executable.h"

#include <gtest/gtest.h>

namespace vyr {
namespace {

namespace fs = std::filesystem;

// The build tells where it put this test program; the answers follow from /proc/self/exe alone.
TEST(ExecutablePath, IsThisTestProgramAndItsFolder) {
  const fs::path expected_file = fs::canonical(VYR_PLATFORM_TEST_PATH);
  struct Case {
    const char* what;
    Result<fs::path> got;
    fs::path expected;
  };
  const Case cases[] = {
      {"file", executable_path(), expected_file},
      {"folder", executable_dir(), expected_file.parent_path()},
  };
  for (const Case& c : cases) {
    ASSERT_TRUE(c.got.ok()) << c.what << ": " << c.got.error();
    EXPECT_EQ(c.got.value(), c.expected) << c.what;
    EXPECT_TRUE(c.got.value().is_absolute()) << c.what;
  }
}

}  // namespace
}  // namespace vyr
