// Ranged line edits: the text rules in memory, the `edits` argument reader, and the command on
// files inside a temporary workspace root.
#include "tools/code/line_edits.h"

#include <gtest/gtest.h>

#include <chrono>
#include <fcntl.h>
#include <filesystem>
#include <future>
#include <limits>
#include <sys/stat.h>
#include <unistd.h>

#include "app/app_state.h"
#include "base/json_read.h"
#include "tests/support/temp_dir.h"
#include "tools/workspace/workspace_files.h"

namespace vyr::code {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Builds one edit over the 1-based inclusive line range start..end. Both ends go into TextRange as
// given, so the cases below can pass zero, reversed or maximal values and see how the text rules
// reject them.
TextEdit edit(std::uint64_t start, std::uint64_t end, std::string replacement) {
  return TextEdit{TextRange{start, end}, std::move(replacement)};
}

// Folds success and failure into one string, with failures prefixed "ERROR: ". Each case can then
// compare a single expected column whichever way the edit went.
std::string applied(std::string_view text, std::vector<TextEdit> edits) {
  CommandResult<std::string> r = apply_edits_to_text(text, std::move(edits));
  return r.ok() ? r.value() : "ERROR: " + r.error().message;
}

TEST(LineEditText, EditsApplyBottomUpInGivenOrderForEqualStarts) {
  struct Case {
    const char* text;
    std::vector<TextEdit> edits;
    const char* expect;
  };
  const std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
  const std::vector<Case> cases{
      {"a\nb\nc\n", {edit(1, 1, "X"), edit(3, 3, "Z")}, "X\nb\nZ\n"},
      {"a\nb\nc\n", {edit(3, 3, "Z"), edit(1, 1, "X")}, "X\nb\nZ\n"},
      {"a\nb\nc\n", {edit(2, 2, "P"), edit(2, 2, "Q")}, "a\nQ\nc\n"},
      {"a\nb\nc\n", {edit(3, 3, "c1\nc2\nc3"), edit(2, 5, "B")}, "a\nB\n"},
      {"1\n2\n3\n4\n5\n", {edit(4, 5, ""), edit(2, 4, "Q")}, "ERROR: Invalid range 2-4 (file has 3 lines)"},
      {"a\nb\nc\n", {edit(0, 1, "x")}, "ERROR: Invalid start_line 0 (file has 3 lines)"},
      {"a\nb\nc\n", {edit(3, 2, "x")}, "ERROR: Invalid range 3-2 (file has 3 lines)"},
      {"", {edit(1, 1, "x")}, "ERROR: Invalid start_line 1 (file has 0 lines)"},
      {"", {}, ""},
      {"a\r\nb\r\n", {}, "a\nb\n"},
      {"a\n\n", {}, "a\n\n"},  // a last empty line is kept
      {"a\n", {edit(1, 1, "")}, "\n"},
      {"a", {edit(1, 1, "")}, ""},
      {"a\nb", {edit(2, 2, "B\n")}, "a\nB"},
      {"a\nb\n", {edit(1, 1, "\n")}, "\nb\n"},
      {"a\rb\nc\n", {edit(2, 2, "C")}, "a\rb\nC\n"},  // a lone CR stays inside its line
      {"a\nb\nc\n", {edit(max, max, "x")}, "ERROR: Invalid start_line 18446744073709551615 (file has 3 lines)"},
      {"a\nb\nc\n", {edit(1, max, "x")}, "ERROR: Invalid range 1-18446744073709551615 (file has 3 lines)"},
  };
  // The text is dumped as JSON in the failure note so that newlines and carriage returns show as
  // escapes.
  for (const Case& c : cases) EXPECT_EQ(applied(c.text, c.edits), c.expect) << json(c.text).dump();
}

// Returns "read" when the reader accepts the value and the ReadError text otherwise. Other
// exception types are not caught, so they fail the test.
std::string read_error(const json& edits) {
  try {
    ArgReader<ArgKind::Edits>::read(edits);
    return "read";
  } catch (const json_read::ReadError& e) {
    return e.what();
  }
}

TEST(LineEditArgument, ObjectAndArrayFormsAndExactNumberRules) {
  // Holds one edit in each accepted form: a two-element array of range array and replacement, an
  // object with a range object, and an object with a range array. Unknown keys such as "extra" and
  // "note" are ignored.
  const auto edits = ArgReader<ArgKind::Edits>::read(json::parse(
      R"([[[1,1],"X"], {"range":{"start_line":2,"end_line":3,"extra":0},"replacement":"Y","note":1}, {"range":[4,4],"replacement":""}])"));
  ASSERT_EQ(edits.size(), 3u);
  EXPECT_EQ(edits[0].range.start_line, 1u);
  EXPECT_EQ(edits[0].replacement, "X");
  EXPECT_EQ(edits[1].range.end_line, 3u);
  EXPECT_EQ(edits[2].range.start_line, 4u);

  struct Case {
    const char* edits;
    const char* error;
  };
  // Each case breaks one rule. Line numbers must be JSON unsigned integers (1.0, -1 and "1" all
  // fail), arrays must have exactly two elements, both fields must be present, and the top level
  // must be an array rather than a single edit object.
  for (const Case& c : std::vector<Case>{
           {R"(["x"])", R"(invalid type: string "x", expected struct TextEdit)"},
           {R"([{"range":{"start_line":1.0,"end_line":1},"replacement":""}])", "invalid type: floating point `1.0`, expected u64"},
           {R"([{"range":{"start_line":-1,"end_line":1},"replacement":""}])", "invalid value: integer `-1`, expected u64"},
           {R"([{"range":{"start_line":"1","end_line":1},"replacement":""}])", R"(invalid type: string "1", expected u64)"},
           {R"([{"range":[1],"replacement":""}])", "invalid length 1, expected struct TextRange with 2 elements"},
           {R"([[[1,1],"X",3]])", "invalid length 3, expected struct TextEdit with 2 elements"},
           {R"([{"range":[1,1]}])", "missing field `replacement`"},
           {R"([{"range":{"start_line":1},"replacement":""}])", "missing field `end_line`"},
           {R"({"range":[1,1],"replacement":""})", "invalid type: map, expected a sequence"},
       })
    EXPECT_EQ(read_error(json::parse(c.edits)), c.error) << c.edits;
}

// dir_ is declared before started_, so it is constructed first; the constructor needs this because
// it builds the app state under dir_.path(). For the same reason dir_ is destroyed last, after the
// state is gone.
class LineEditCommand : public ::testing::Test {
 protected:
  LineEditCommand() : started_(make_app_state(dir_.path() / "workspaces", AppConfig{}, AiBrainConfig{})) {}
  // The folder of workspace "w1" under the root handed to make_app_state. The tests write files
  // into it before the command runs.
  fs::path ws() const { return dir_.path() / "workspaces" / "w1"; }
  // Runs the command against the shared app state, in workspace "w1" unless another id is given.
  CommandResult<json> run(const std::string& file, std::vector<TextEdit> edits, const std::string& id = "w1") {
    return apply_edit_command(started_.state, id, file, std::move(edits));
  }

  test::TempDir dir_;
  StartedState started_;
};

TEST_F(LineEditCommand, EditsTheFileAndAnswersSortedKeys) {
  test::write_file(ws() / "src" / "a.txt", "a\nb\nc\n");
  auto r = run("src/a.txt", {edit(3, 3, "Z"), edit(1, 1, "X")});
  ASSERT_TRUE(r.ok()) << r.error().message;
  // The answer is compared as dumped text, so its key order is checked too; nlohmann::json keeps
  // object keys sorted.
  EXPECT_EQ(r.value().dump(), R"({"edits_applied":2,"file_path":"src/a.txt","success":true})");
  EXPECT_EQ(test::read_file(ws() / "src" / "a.txt"), "X\nb\nZ\n");

  // An absolute path that leads into the workspace is accepted like a relative one.
  auto absolute = run((ws() / "src" / "a.txt").string(), {edit(2, 2, "B")});
  ASSERT_TRUE(absolute.ok()) << absolute.error().message;
  EXPECT_EQ(test::read_file(ws() / "src" / "a.txt"), "X\nB\nZ\n");

  // A shorter file leaves nothing of the longer one behind.
  test::write_file(ws() / "src" / "short.txt", "abc\n");
  // The one-line file "abc\n" must become exactly "x\n"; any leftover byte of the old content
  // would show up in the read.
  ASSERT_TRUE(run("src/short.txt", {edit(1, 1, "x")}).ok());
  EXPECT_EQ(test::read_file(ws() / "src" / "short.txt"), "x\n");
}

TEST_F(LineEditCommand, RefusesPathsOutsideTheWorkspaceAndMissingOrWrongTargets) {
  // The outside file, a symlink inside the workspace pointing at it, and a folder give the refusal
  // cases real targets.
  test::write_file(dir_.path() / "outside.txt", "secret\n");
  test::write_file(ws() / "keep.txt", "k\n");
  fs::create_symlink(dir_.path() / "outside.txt", ws() / "link.txt");
  fs::create_directories(ws() / "folder");
  struct Case {
    std::string id, file, error;
  };
  // Traversal is refused for "..", for the symlink, for an absolute path outside, and for a
  // workspace id of "..". A name with an embedded NUL is treated as a missing file, and its
  // message carries all ten bytes.
  for (const Case& c : std::vector<Case>{
           {"w1", "../x.txt", "Security: Path traversal blocked"},
           {"w1", "link.txt", "Security: Path traversal blocked"},
           {"w1", (dir_.path() / "outside.txt").string(), "Security: Path traversal blocked"},
           {"..", "keep.txt", "Security: Path traversal blocked"},
           {"w1", "missing.txt", "File not found: missing.txt"},
           {"w1", std::string("keep.txt\0x", 10), "File not found: " + std::string("keep.txt\0x", 10)},
           {"w1", "folder", "Path is a directory: folder"},
       }) {
    auto r = run(c.file, {edit(1, 1, "X")}, c.id);
    ASSERT_FALSE(r.ok()) << c.file;
    EXPECT_EQ(r.error().message, c.error) << c.file;
  }
  // None of the refused runs wrote through the link or the absolute path.
  EXPECT_EQ(test::read_file(dir_.path() / "outside.txt"), "secret\n");
}

TEST_F(LineEditCommand, UnreadableOrFailingEditsLeaveTheBytesAlone) {
  test::write_file(ws() / "bad.txt", "a\n\xff\n");
  // Even with no edits the file is read, so bytes that are not valid UTF-8 fail the command.
  auto bad = run("bad.txt", {});
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message.rfind("Cannot read file: ", 0), 0u);
  EXPECT_EQ(test::read_file(ws() / "bad.txt"), "a\n\xff\n");

  test::write_file(ws() / "a.txt", "a\r\nb\r\n");
  auto second_fails = run("a.txt", {edit(1, 1, "X"), edit(5, 5, "Y")});
  ASSERT_FALSE(second_fails.ok());
  EXPECT_EQ(second_fails.error().message, "Invalid start_line 5 (file has 2 lines)");
  EXPECT_EQ(test::read_file(ws() / "a.txt"), "a\r\nb\r\n");
}

// The command holds the workspace lock while it reads: a FIFO must not keep it waiting.
TEST_F(LineEditCommand, AFifoIsAnsweredAtOnceAndLeavesTheLockFree) {
  using namespace std::chrono_literals;
  // Nothing has been written into the workspace yet, so its folder is made here before mkfifo.
  fs::create_directories(ws());
  const fs::path pipe = ws() / "pipe";
  ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
  const auto start = std::chrono::steady_clock::now();
  // Runs on another thread so that a command stuck opening the FIFO cannot hang the test itself.
  auto first = std::async(std::launch::async, [&] { return run("pipe", {edit(1, 1, "X")}); });
  if (first.wait_for(5s) != std::future_status::ready) {
    ADD_FAILURE() << "apply_edit waits on the FIFO";
    // A writer that comes and goes ends a reader's wait, so the test ends either way.
    const int fd = ::open(pipe.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    // The write end is opened with O_NONBLOCK, which fails at once instead of waiting when no
    // reader is there. Only a descriptor that actually opened is closed.
    if (fd >= 0) ::close(fd);
  }
  const CommandResult<json> answer = first.get();
  // The one-second bound separates a command that refuses the FIFO from one that was only released
  // by the writer after the five-second wait.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
  ASSERT_FALSE(answer.ok());
  // EINVAL, code 22, is the error the command reports for the FIFO.
  EXPECT_EQ(answer.error().message, "Cannot read file: Invalid argument (os error 22)");
  // Later commands take the same lock.
  const auto read = workspace::read_file(started_.state, "w1", "pipe");
  ASSERT_FALSE(read.ok());
  // The edit command's text is "Cannot read file: " followed by the plain read's error, so both
  // paths give the same refusal.
  EXPECT_EQ(answer.error().message, "Cannot read file: " + read.error().message) << "the text read_file gives";
  test::write_file(ws() / "a.txt", "a\n");
  // A later edit in the same workspace succeeds, which it could not do if the failed FIFO run had
  // kept the lock.
  EXPECT_TRUE(run("a.txt", {edit(1, 1, "B")}).ok());
  EXPECT_EQ(test::read_file(ws() / "a.txt"), "B\n");
}

TEST_F(LineEditCommand, WorkspaceFolderThatCannotBeCreatedIsNamed) {
  // A regular file sits where the folder of workspace "file-not-folder" would be created.
  test::write_file(dir_.path() / "workspaces" / "file-not-folder", "x");
  // The second id has an embedded NUL, three bytes in all. Both ids fail with the workspace-folder
  // message, not with "File not found", even though a.txt does not exist.
  for (const std::string& id : {std::string("file-not-folder"), std::string("w\0x", 3)}) {
    auto r = run("a.txt", {}, id);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message.rfind("Cannot create workspace dir: ", 0), 0u) << r.error().message;
  }
}

}  // namespace
}  // namespace vyr::code
