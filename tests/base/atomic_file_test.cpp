// Files replaced whole: the temporary file's name beside the longest target, and a path replaced,
// never written through.
#include "base/atomic_file.h"

#include <fcntl.h>
#include <filesystem>

#include <gtest/gtest.h>

#include "base/io.h"
#include "tests/support/temp_dir.h"

namespace vyr {
namespace {

namespace fs = std::filesystem;

// A target name of 255 bytes still gets a temporary file beside it: its name cut to 255 bytes at a
// character, never inside one; ".<name>." before eight random digits otherwise.
TEST(TempFile, ItsNameFitsBesideTheLongestTargetAndNeverCutsACharacter) {
  test::TempDir dir;
  const UniqueFd folder(::open(dir.path().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  struct Case {
    std::string target;
    std::size_t kept;  // bytes of the target in the temporary file's name
  };
  std::string two_byte = "ab";
  for (int i = 0; i < 126; ++i) two_byte += "\xc3\xa9";
  two_byte += "c";  // 255 bytes, byte 245 inside an "é"
  const Case cases[] = {{"short.txt", 9}, {std::string(255, 'a'), 245}, {two_byte, 244}};
  for (const Case& c : cases) {
    TempFile temp = TempFile::create_beside(folder.get(), c.target, 0600);
    ASSERT_EQ(temp.error(), 0) << c.target.size();
    const std::string name = temp.name();
    EXPECT_EQ(name.size(), c.kept + 10);
    EXPECT_EQ(name.substr(0, c.kept + 2), "." + c.target.substr(0, c.kept) + ".");
    EXPECT_TRUE(fs::exists(dir.path() / name));
    temp = TempFile();
    EXPECT_FALSE(fs::exists(dir.path() / name)) << "removed with its object";
  }
}

// A link planted at the path is replaced by the file; what it led to is left alone. Nothing else
// stays in the folder.
TEST(WriteFileAtomically, ReplacesALinkAndLeavesNothingBeside) {
  test::TempDir dir;
  test::write_file(dir.path() / "elsewhere", "kept");
  fs::create_symlink(dir.path() / "elsewhere", dir.path() / "file");
  ASSERT_EQ(write_file_atomically(dir.path() / "file", "new", 0640), 0);
  EXPECT_FALSE(fs::is_symlink(dir.path() / "file"));
  EXPECT_EQ(test::read_file(dir.path() / "file"), "new");
  EXPECT_EQ(test::read_file(dir.path() / "elsewhere"), "kept");
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 2);
  EXPECT_EQ(write_file_atomically(dir.path() / "missing" / "file", "x"), ENOENT);
}

}  // namespace
}  // namespace vyr
