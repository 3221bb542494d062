// The line diff as a process, to be timed against GNU diff the way a user runs either:
//   bench_line_diff OLD NEW
// reads both files whole, runs compute_diff (the body of compute_diff_command, structured hunks and
// counts included) with the default context and writes its unified text to stdout. Exits 0 when the
// texts are the same, 1 when they differ, 2 on a file it cannot read (as diff does).
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "base/io.h"
#include "tools/code/line_diff.h"

namespace {

bool read_whole(const char* path, std::string& out) {
  const vyr::UniqueFd file(::open(path, O_RDONLY | O_CLOEXEC));
  if (!file) return false;
  struct stat st{};
  if (::fstat(file.get(), &st) != 0) return false;
  // Room for the whole file, so that the reads need no growth.
  out.reserve(static_cast<std::size_t>(st.st_size));
  if (const int error = vyr::read_all(file.get(), out)) {
    errno = error;
    return false;
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: bench_line_diff OLD NEW\n");
    return 2;
  }
  std::string original, modified;
  for (int i : {1, 2}) {
    if (!read_whole(argv[i], i == 1 ? original : modified)) {
      std::fprintf(stderr, "bench_line_diff: %s: %s\n", argv[i], std::strerror(errno));
      return 2;
    }
  }
  const vyr::code::DiffResult result = vyr::code::compute_diff(original, modified, std::nullopt);
  if (!vyr::write_all(STDOUT_FILENO, result.unified_diff)) return 2;
  return result.hunks.empty() ? 0 : 1;
}
