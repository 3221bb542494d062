// Replacing a file whole, so that a reader sees the old text or the new one, never a mix.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <sys/types.h>

#include "base/io.h"

namespace vyr {

// A fresh file beside a target, to be renamed over it whole: named `.<target>.<random>` (eight
// hexadecimal digits; the target's part cut at a character so that the name fits in 255 bytes),
// created with O_EXCL in the target's folder, reached through a descriptor of that folder. Removed
// when destroyed unless renamed or given up. Move-only; one thread at a time uses an object. The
// folder's descriptor must stay open while the object lives.
class TempFile {
 public:
  TempFile() = default;
  TempFile(TempFile&& other) noexcept;
  TempFile& operator=(TempFile&& other) noexcept;
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;
  ~TempFile() { remove(); }

  // Makes the file beside `target` in the folder dir_fd (any descriptor of it: O_PATH will do),
  // opened O_WRONLY with mode less the process's umask, as open(2) creates a file; a name already
  // taken is drawn again (EEXIST after 100 draws). error() tells whether it was made.
  static TempFile create_beside(int dir_fd, std::string_view target, mode_t mode);

  // 0 once made, else the errno of the creation.
  int error() const { return error_; }
  // The open descriptor until write_and_close, else -1.
  int fd() const { return fd_.get(); }
  // The file's name in its folder.
  const std::string& name() const { return name_; }

  // Writes text whole to the file, syncs it and closes the descriptor. Answers 0, or the errno of
  // the step that failed (the file stays, to be removed).
  int write_and_close(std::string_view text);

  // Renames the file over `target` in the same folder (renameat2 with flags: RENAME_NOREPLACE
  // keeps a file that stands there; 0 replaces whatever stands there, never writing through it).
  // Once renamed the file is the target's: nothing removes it. Answers 0 or the errno.
  int rename_over(const std::string& target, unsigned flags = 0);

  // Removes the file now, when it is still this object's (made, neither renamed nor given up).
  void remove();

  // Gives the file up without removing it: someone else has removed it, or keeps it.
  void release() { owned_ = false; }

 private:
  int dir_fd_ = -1;
  UniqueFd fd_;
  std::string name_;
  int error_ = 0;
  bool owned_ = false;
};

// Syncs the folder dir_fd (any descriptor of it), so that a rename in it outlasts a power loss.
// Best effort: a folder that cannot be opened to read or synced is left as it is.
void sync_folder(int dir_fd);

// Writes `text` to a fresh temporary file beside `path` (TempFile), created with `mode` less the
// process's umask (as open(2) creates a file), syncs it, renames it over `path` and syncs the folder.
// Whatever stood at `path` is replaced, never written through: a symbolic link planted there is
// replaced by the file and its target is left alone. The folder must exist. Returns 0, or the errno
// of the step that failed; on failure the temporary file is removed and `path` is as it was.
// Thread-safe.
int write_file_atomically(const std::filesystem::path& path, std::string_view text, mode_t mode = 0600);

}  // namespace vyr
