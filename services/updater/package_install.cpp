/*
 * Carries out the filesystem steps of an update on Linux. install_folder_of decides whether the
 * program's folder may be replaced; Staging owns a private folder beside it and removes it with
 * its contents when destroyed. extract_package writes the archive into that folder under name and
 * type checks, check_tree confirms the two required files and flushes the tree to disk, and
 * swap_into_place exchanges the new tree with the program's folder, in that order.
 */
#include "services/updater/package_install.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <optional>
#include <string_view>
#include <system_error>

#include "base/io.h"
#include "base/text.h"

namespace vyr::package_install {
namespace {

namespace fs = std::filesystem;

// The most entries a package may hold.
constexpr std::size_t kMaxEntries = 200000;

std::string errno_text(int errnum) { return system_error_text(errnum); }

// lstat keeps a symbolic link to a folder from passing as a folder; the folder must belong to the
// effective user, and AT_EACCESS makes the write check use the effective ids rather than the real
// ones.
bool owned_and_writable(const fs::path& folder) {
  struct stat st {};
  if (lstat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != geteuid()) return false;
  return faccessat(AT_FDCWD, folder.c_str(), W_OK, AT_EACCESS) == 0;
}

struct ReadDeleter {
  void operator()(archive* a) const { archive_read_free(a); }
};
struct WriteDeleter {
  void operator()(archive* a) const { archive_write_free(a); }
};

// The archive's own description of its last fault, or fallback.
std::string archive_text(archive* a, std::string_view fallback) {
  const char* text = archive_error_string(a);
  return text ? lossy_utf8(text) : std::string(fallback);
}

// Checks one entry name: relative, no ".." component. Gives the name without "." components, or
// nothing when the name is refused; "" for the archive's root.
std::optional<std::string> clean_name(std::string_view name) {
  // Example: "./bin//vyr_desktop" gives "bin/vyr_desktop", "." or "./" give "" (the root), and
  // "/etc" or "a/../b" give nothing; empty and "." parts are dropped, and any ".." refuses the
  // whole name.
  if (name.empty() || name.front() == '/') return std::nullopt;
  std::string out;
  while (!name.empty()) {
    const std::size_t slash = name.find('/');
    const std::string_view part = name.substr(0, slash);
    name = slash == std::string_view::npos ? std::string_view() : name.substr(slash + 1);
    if (part.empty() || part == ".") continue;
    if (part == "..") return std::nullopt;
    if (!out.empty()) out += '/';
    out += part;
  }
  return out;
}

Status sync_path(const fs::path& path, bool folder) {
  UniqueFd fd(::open(path.c_str(), (folder ? O_RDONLY | O_DIRECTORY : O_RDONLY) | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) return Failure{"cannot open " + path.filename().string() + ": " + errno_text(errno)};
  if (fsync(fd.get()) != 0) return Failure{"cannot flush " + path.filename().string() + ": " + errno_text(errno)};
  return Done{};
}

}  // namespace

Result<fs::path> install_folder_of(const fs::path& program_path) {
  const fs::path folder = program_path.parent_path();
  // The parent must also be owned and writable, since the staging folder is made there and the
  // swap renames entries in it.
  if (folder.empty() || !owned_and_writable(folder) || !owned_and_writable(folder.parent_path())) {
    return Failure{folder.string() + " is not writable by this user; update through the system's package manager"};
  }
  struct stat st {};
  if (lstat((folder / kInstallMarker).c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
    return Failure{folder.string() + " is not an installed copy of the program (no " + kInstallMarker +
                   "): update it by hand"};
  }
  return folder;
}

Result<Staging> Staging::create(const fs::path& parent) {
  std::string pattern = (parent / ".vyr-update-XXXXXX").string();
  // mkdtemp replaces the six X characters and makes the folder with mode 0700, never reusing an
  // existing name.
  if (!mkdtemp(pattern.data())) return Failure{"cannot make a staging folder: " + errno_text(errno)};
  // The resolved path holds no symbolic links, so names built from it later point into the folder
  // just made; on failure that empty folder is removed before returning.
  char* resolved = realpath(pattern.c_str(), nullptr);
  if (!resolved) {
    const int error = errno;
    rmdir(pattern.c_str());
    return Failure{"cannot resolve the staging folder: " + errno_text(error)};
  }
  Staging staging{fs::path(resolved)};
  free(resolved);
  return staging;
}

// Clearing the source's path makes its destructor do nothing, so only one object removes the
// folder.
Staging::Staging(Staging&& other) noexcept : path_(std::move(other.path_)) { other.path_.clear(); }

Staging::~Staging() {
  if (path_.empty()) return;
  std::error_code ignored;
  fs::remove_all(path_, ignored);
}

Status extract_package(const fs::path& archive_path, const fs::path& into) {
  // mkdir fails if into already exists, so extraction always starts in a new, empty folder of mode
  // 0700.
  if (mkdir(into.c_str(), 0700) != 0) return Failure{"cannot make the package folder: " + errno_text(errno)};
  std::unique_ptr<archive, ReadDeleter> in(archive_read_new());
  std::unique_ptr<archive, WriteDeleter> out(archive_write_disk_new());
  if (!in || !out) return Failure{"the archive reader could not be made"};
  archive_read_support_filter_gzip(in.get());
  archive_read_support_format_tar(in.get());
  // No _OWNER, no _PERM (modes under the umask, no set-id bits); no _SECURE_NOABSOLUTEPATHS, which
  // would refuse the staging prefix every name gets: absolute names are refused below instead.
  archive_write_disk_set_options(out.get(), ARCHIVE_EXTRACT_SECURE_NODOTDOT | ARCHIVE_EXTRACT_SECURE_SYMLINKS);
  if (archive_read_open_filename(in.get(), archive_path.c_str(), 64 * 1024) != ARCHIVE_OK) {
    return Failure{"the package cannot be read: " + archive_text(in.get(), "unknown fault")};
  }
  const std::string prefix = into.string() + "/";
  // Every name, and every hard link's target, is rewritten to prefix plus its cleaned form before
  // the writer sees it, so no name reaches outside into.
  for (std::size_t count = 0;; ++count) {
    archive_entry* entry = nullptr;
    const int rc = archive_read_next_header(in.get(), &entry);
    if (rc == ARCHIVE_EOF) break;
    // Results below ARCHIVE_WARN (failed or fatal) stop the extraction; a warning lets the entry
    // through.
    if (rc < ARCHIVE_WARN) return Failure{"the package cannot be read: " + archive_text(in.get(), "unknown fault")};
    // The check runs after a header is read, so a package of exactly 200,000 entries passes and a
    // 200,001st header fails it.
    if (count >= kMaxEntries) return Failure{"the package holds more than " + std::to_string(kMaxEntries) + " entries"};
    const char* raw_name = archive_entry_pathname(entry);
    const std::optional<std::string> name = clean_name(raw_name ? raw_name : "");
    if (!name) return Failure{"the package holds an entry outside its folder: " + lossy_utf8(raw_name ? raw_name : "")};
    if (name->empty()) continue;  // the archive's root: the folder exists already
    const char* link = archive_entry_hardlink(entry);
    const mode_t type = archive_entry_filetype(entry);
    // A hard link skips the type check; its target must clean to a non-root name and is prefixed
    // like the entry's own name.
    if (link) {
      const std::optional<std::string> target = clean_name(link);
      if (!target || target->empty()) return Failure{"the package holds a hard link outside its folder: " + *name};
      archive_entry_set_hardlink(entry, (prefix + *target).c_str());
    } else if (type != AE_IFREG && type != AE_IFDIR && type != AE_IFLNK) {
      return Failure{"the package holds an entry of a refused type: " + *name};
    }
    archive_entry_set_pathname(entry, (prefix + *name).c_str());
    if (archive_write_header(out.get(), entry) < ARCHIVE_WARN) {
      return Failure{"cannot write " + *name + ": " + archive_text(out.get(), "unknown fault")};
    }
    // Only regular files with a nonzero size carry data; each block is written at its own offset,
    // and the loop must end with ARCHIVE_EOF, any other result being a read fault.
    if (!link && type == AE_IFREG && archive_entry_size(entry) > 0) {
      const void* block = nullptr;
      size_t size = 0;
      la_int64_t offset = 0;
      int data = ARCHIVE_OK;
      while ((data = archive_read_data_block(in.get(), &block, &size, &offset)) == ARCHIVE_OK) {
        if (archive_write_data_block(out.get(), block, size, offset) < ARCHIVE_WARN) {
          return Failure{"cannot write " + *name + ": " + archive_text(out.get(), "unknown fault")};
        }
      }
      if (data != ARCHIVE_EOF) return Failure{"the package cannot be read: " + archive_text(in.get(), "unknown fault")};
    }
    if (archive_write_finish_entry(out.get()) < ARCHIVE_WARN) {
      return Failure{"cannot write " + *name + ": " + archive_text(out.get(), "unknown fault")};
    }
  }
  // Closing the writer completes work it may still hold for entries already written, so its
  // failure fails the extraction.
  if (archive_write_close(out.get()) < ARCHIVE_WARN) {
    return Failure{"cannot finish the package folder: " + archive_text(out.get(), "unknown fault")};
  }
  return Done{};
}

Status check_tree(const fs::path& tree) {
  struct stat st {};
  // lstat refuses a vyr_desktop that is a symbolic link; only the owner's execute bit is tested.
  if (lstat((tree / kProgramName).c_str(), &st) != 0 || !S_ISREG(st.st_mode) || (st.st_mode & S_IXUSR) == 0) {
    return Failure{std::string("the package holds no executable ") + kProgramName};
  }
  if (lstat((tree / kInstallMarker).c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
    return Failure{std::string("the package holds no ") + kInstallMarker};
  }
  std::error_code error;
  // symlink_status keeps links from being followed and only regular files and folders are flushed;
  // the walk stops at the first error, reported after the loop, and the root is flushed last.
  for (fs::recursive_directory_iterator it(tree, error), end; !error && it != end; it.increment(error)) {
    const fs::file_status status = it->symlink_status(error);
    if (error) break;
    if (fs::is_regular_file(status) || fs::is_directory(status)) {
      if (Status synced = sync_path(it->path(), fs::is_directory(status)); !synced) return synced;
    }
  }
  if (error) return Failure{"cannot walk the package folder: " + error.message()};
  return sync_path(tree, true);
}

Status swap_into_place(const fs::path& tree, const fs::path& folder, const fs::path& aside) {
  // The staging tree is private (0700); the program's folder keeps the mode it has, so that
  // whoever could start the program before the update still can.
  struct stat st {};
  if (lstat(folder.c_str(), &st) != 0) return Failure{"cannot read the old folder's mode: " + errno_text(errno)};
  // Only permission, set-id and sticky bits are copied (mask 07777); the file-type bits of st_mode
  // are dropped.
  if (chmod(tree.c_str(), st.st_mode & 07777) != 0) {
    return Failure{"cannot give the new folder the old one's mode: " + errno_text(errno)};
  }
  if (renameat2(AT_FDCWD, tree.c_str(), AT_FDCWD, folder.c_str(), RENAME_EXCHANGE) == 0) return Done{};
  // EINVAL and ENOSYS mean the exchange is not supported there, so only those fall back to
  // renames; any other error returns with nothing moved.
  if (errno != EINVAL && errno != ENOSYS) return Failure{"cannot put the new folder in place: " + errno_text(errno)};
  if (rename(folder.c_str(), aside.c_str()) != 0) {
    return Failure{"cannot move the old folder aside: " + errno_text(errno)};
  }
  if (rename(tree.c_str(), folder.c_str()) != 0) {
    // errno is saved because the rollback rename overwrites it; the reported cause stays that of
    // the failed move.
    const int error = errno;
    if (rename(aside.c_str(), folder.c_str()) != 0) {
      return Failure{"cannot put the new folder in place, and the old one stays at " + aside.string() + ": " +
                     errno_text(error)};
    }
    return Failure{"cannot put the new folder in place: " + errno_text(error)};
  }
  return Done{};
}

}  // namespace vyr::package_install
