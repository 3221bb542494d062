/*
 * Checks how app_data_dir picks its folder from XDG_CONFIG_HOME and HOME, with each case set in
 * the environment in turn and both variables put back afterwards. An absolute XDG_CONFIG_HOME gets
 * VYR appended to it. An empty or relative one falls back to HOME/.config/VYR. An unset or empty
 * HOME with no usable XDG_CONFIG_HOME gives no folder.
 */
#include "platform/app_data.h"

#include <cstdlib>
#include <gtest/gtest.h>

namespace vyr {
namespace {

TEST(AppData, XdgThenHomeThenNothing) {
  struct Case {
    const char* xdg;
    const char* home;
    std::optional<std::filesystem::path> expected;
  } cases[] = {
      {"/x/cfg", "/home/u", std::filesystem::path("/x/cfg/VYR")},
      {"", "/home/u", std::filesystem::path("/home/u/.config/VYR")},
      {"relative/cfg", "/home/u", std::filesystem::path("/home/u/.config/VYR")},
      {nullptr, "/home/u", std::filesystem::path("/home/u/.config/VYR")},
      {nullptr, "", std::nullopt},
      {nullptr, nullptr, std::nullopt},
      {"relative", nullptr, std::nullopt},
  };
  const char* saved_xdg = std::getenv("XDG_CONFIG_HOME");
  const char* saved_home = std::getenv("HOME");
  // The values are copied now, since later setenv or unsetenv calls may overwrite the strings
  // getenv returned.
  const std::string keep_xdg = saved_xdg ? saved_xdg : "", keep_home = saved_home ? saved_home : "";
  for (const auto& c : cases) {
    if (c.xdg) setenv("XDG_CONFIG_HOME", c.xdg, 1); else unsetenv("XDG_CONFIG_HOME");
    if (c.home) setenv("HOME", c.home, 1); else unsetenv("HOME");
    EXPECT_EQ(app_data_dir(), c.expected) << (c.xdg ? c.xdg : "(unset)") << " / " << (c.home ? c.home : "(unset)");
  }
  // Variables that were unset stay unset rather than set empty.
  if (saved_xdg) setenv("XDG_CONFIG_HOME", keep_xdg.c_str(), 1); else unsetenv("XDG_CONFIG_HOME");
  if (saved_home) setenv("HOME", keep_home.c_str(), 1); else unsetenv("HOME");
}

}  // namespace
}  // namespace vyr
