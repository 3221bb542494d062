#include "base/atomic_file.h"

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <unistd.h>

#include "base/random_id.h"

namespace vyr {

namespace {

// Names tried for the temporary file before giving up; a clash needs another writer's random name.
constexpr int kTempNameTries = 100;

// The longest name a folder entry may have (NAME_MAX of the file systems we run on).
constexpr std::size_t kLongestName = 255;

// ".<target>.", target cut before a UTF-8 continuation byte where the whole name would not fit
// with its eight random digits.
std::string temp_prefix(std::string_view target) {
  constexpr std::size_t kAround = 1 + 1 + 8;  // the two dots and the random digits
  std::size_t keep = target.size();
  if (keep + kAround > kLongestName) {
    keep = kLongestName - kAround;
    while (keep > 0 && (static_cast<unsigned char>(target[keep]) & 0xC0) == 0x80) --keep;
  }
  return "." + std::string(target.substr(0, keep)) + ".";
}

}  // namespace

TempFile::TempFile(TempFile&& other) noexcept
    : dir_fd_(other.dir_fd_), fd_(std::move(other.fd_)), name_(std::move(other.name_)), error_(other.error_),
      owned_(other.owned_) {
  other.owned_ = false;
}

TempFile& TempFile::operator=(TempFile&& other) noexcept {
  if (this != &other) {
    remove();
    dir_fd_ = other.dir_fd_;
    fd_ = std::move(other.fd_);
    name_ = std::move(other.name_);
    error_ = other.error_;
    owned_ = other.owned_;
    other.owned_ = false;
  }
  return *this;
}

TempFile TempFile::create_beside(int dir_fd, std::string_view target, mode_t mode) {
  TempFile t;
  t.dir_fd_ = dir_fd;
  const std::string prefix = temp_prefix(target);
  for (int i = 0; i < kTempNameTries; ++i) {
    t.name_ = random_id(prefix);
    const int fd = ::openat(dir_fd, t.name_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd >= 0) {
      t.fd_.reset(fd);
      t.owned_ = true;
      return t;
    }
    t.error_ = errno;
    if (t.error_ != EEXIST) break;
  }
  return t;
}

int TempFile::write_and_close(std::string_view text) {
  int err = 0;
  if (!write_all(fd_.get(), text)) err = errno ? errno : EIO;
  if (err == 0 && ::fsync(fd_.get()) != 0) err = errno;
  const int closed = fd_.close();
  return err != 0 ? err : closed;
}

int TempFile::rename_over(const std::string& target, unsigned flags) {
  if (!owned_) return EBADF;
  const int rc = flags == 0 ? ::renameat(dir_fd_, name_.c_str(), dir_fd_, target.c_str())
                            : ::renameat2(dir_fd_, name_.c_str(), dir_fd_, target.c_str(), flags);
  if (rc != 0) return errno;
  owned_ = false;
  return 0;
}

void TempFile::remove() {
  fd_.reset();
  if (owned_) ::unlinkat(dir_fd_, name_.c_str(), 0);
  owned_ = false;
}

void sync_folder(int dir_fd) {
  const UniqueFd dir(::openat(dir_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir) ::fsync(dir.get());
}

int write_file_atomically(const std::filesystem::path& path, std::string_view text, mode_t mode) {
  const std::filesystem::path folder = path.has_parent_path() ? path.parent_path() : std::filesystem::path(".");
  const UniqueFd dir(::open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!dir) return errno;
  TempFile temp = TempFile::create_beside(dir.get(), path.filename().string(), mode);
  if (temp.error()) return temp.error();
  if (const int err = temp.write_and_close(text)) return err;
  if (const int err = temp.rename_over(path.filename().string())) return err;
  sync_folder(dir.get());
  return 0;
}

}  // namespace vyr
