// The command check's matcher: pattern table, lower-casing and what must not match.
#include <gtest/gtest.h>

#include <string>

#include "cli/cli.h"

namespace {

using vyr::cli::is_dangerous_command;

TEST(cli, IsDangerousCommandTable) {
  struct Case {
    std::string command;
    bool dangerous;
  };
  const Case cases[] = {
      // each pattern, plain and anywhere in the text
      {"rm -rf /", true},
      {"cd x && rm -rf /tmp/y", true},
      {"sudo ls", true},
      {"shutdown -h now", true},
      {"systemctl reboot", true},
      {"mkfs.ext4 /dev/sda1", true},
      {"dd if=/dev/zero of=x", true},
      // inside longer words: no word boundaries
      {"cat /etc/sudoers", true},
      {"visudo", true},
      {"add if=1", true},
      // case is ignored
      {"SUDO LS", true},
      {"Rm -Rf /", true},
      {"DD IF=x", true},
      // U+212A KELVIN SIGN lower-cases to 'k'; alone, cut short, or beside an upper-case letter
      {"m\xE2\x84\xAA" "fs", true},
      {"M\xE2\x84\xAA" "FS", true},
      {"m\xE2\x84" "fs", false},
      // U+0130 lower-cases to "i" + U+0307, which completes no pattern
      {"dd \xC4\xB0" "f=x", false},
      // full-width letters lower-case to full-width letters
      {"\xEF\xBC\xB3\xEF\xBC\xB5\xEF\xBC\xA4\xEF\xBC\xAF", false},
      // near misses
      {"rm -fr /", false},
      {"rm -rf ./build", false},
      {"dd  if=x", false},
      {"shut down", false},
      {"su do", false},
      {"ls -la", false},
      {"", false},
      // bytes that are not UTF-8 are kept as they are, never lower-cased into a match
      {"\xD3UDO", false},
      {"\xFF" "SUDO\xFF", true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(is_dangerous_command(c.command), c.dangerous) << "command: " << c.command;
  }
}

}  // namespace
