// Test helpers: temporary folders removed on scope exit, and small file utilities.
#pragma once

#include <filesystem>
#include <string>

namespace vyr::test {

// A fresh folder under $TMPDIR (or /tmp), removed with its contents when the object dies.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// Writes content to path (creating parent folders); when executable, mode 0755.
void write_file(const std::filesystem::path& path, const std::string& content, bool executable = false);

// The whole content of a file; empty when it cannot be read.
std::string read_file(const std::filesystem::path& path);

}  // namespace vyr::test
