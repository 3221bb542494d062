// The install steps of an update on Linux, in their order: the program's folder checked for a
// user-level install, a private staging folder beside it, the package's safe extraction there, the
// new tree checked, and the swap. Every failure names its step; none names a URL.
#pragma once

#include <filesystem>
#include <string>

#include "base/result.h"

namespace vyr::package_install {

// The file every package carries at its root, and every installed copy in its folder.
inline constexpr const char* kInstallMarker = ".vyr-install";
// The program file every package carries at its root.
inline constexpr const char* kProgramName = "vyr_desktop";

// The folder of program_path when a user-level update may replace it: the folder and its parent
// owned by the running user and writable by it, and the folder holding the install marker. Fails
// with "<folder> is not writable by this user; update through the system's package manager" or
// "<folder> is not an installed copy of the program (no .vyr-install): update it by hand".
Result<std::filesystem::path> install_folder_of(const std::filesystem::path& program_path);

// A private folder (0700, made by mkdtemp, path resolved by realpath) in parent, removed with
// everything in it when the object dies, on success and failure alike.
class Staging {
 public:
  static Result<Staging> create(const std::filesystem::path& parent);
  Staging(Staging&& other) noexcept;
  Staging& operator=(Staging&&) = delete;
  Staging(const Staging&) = delete;
  ~Staging();
  const std::filesystem::path& path() const { return path_; }

 private:
  explicit Staging(std::filesystem::path path) : path_(std::move(path)) {}
  std::filesystem::path path_;
};

// Extracts a gzip tar archive into the folder into (made here, under the staging folder). Refuses,
// before writing it, an entry with an absolute name, a ".." component, or a type other than file,
// folder and symbolic link (hard links only to names inside); nothing is written through a
// symbolic link, and owners and special permission bits are not restored.
Status extract_package(const std::filesystem::path& archive, const std::filesystem::path& into);

// Checks an extracted tree (a regular, executable vyr_desktop and the install marker at its root)
// and flushes every file and folder of it to disk.
Status check_tree(const std::filesystem::path& tree);

// Gives tree the mode of folder, then puts it in the place of folder atomically (the old folder's
// content then lies at tree's path), or, where the filesystem cannot exchange, by two renames
// through aside, rolled back when the second fails.
Status swap_into_place(const std::filesystem::path& tree, const std::filesystem::path& folder,
                       const std::filesystem::path& aside);

}  // namespace vyr::package_install
