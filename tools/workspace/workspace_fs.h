// The descriptor core of the workspace tools. Once the resolver has checked a path, nothing here hands
// its text to the system again: the canonical workspace folder is opened as a descriptor, and every
// target is reached beneath it following no link at all (openat2 with RESOLVE_BENEATH |
// RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS, or one component at a time with openat(O_NOFOLLOW)
// where the kernel refuses openat2). The resolved path has no link left in it, so a link met here was
// put in after the check (or is a dangling or looping link the resolver appended): it answers ELOOP.
// The workspace file commands, apply_edit and the agents' file tools all go through this core.
#pragma once

#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <sys/types.h>

#include "base/io.h"

namespace vyr::workspace {

// The largest file the workspace tools read whole.
inline constexpr std::size_t kWorkspaceReadMaxBytes = std::size_t{256} << 20;

// How a path beneath a folder is walked.
enum class BeneathWalk {
  Kernel,      // one openat2 call; Components where it fails with ENOSYS or EPERM
  Components,  // always one component at a time with openat(O_NOFOLLOW)
};

// A descriptor, or the errno that stopped its opening.
struct OpenedFd {
  UniqueFd fd;
  int error = 0;
};

// Opens the folder name in dir_fd following no link, deciding on the object actually opened: name
// is opened O_PATH | O_NOFOLLOW (never O_DIRECTORY, which answers ENOTDIR for a link) and that
// descriptor is looked at: a link answers ELOOP, anything else but a folder ENOTDIR, and nothing
// waits (a FIFO is never opened to read). With O_PATH in flags that descriptor is answered; else the
// same folder opened again from it with flags, needing only the permission they ask for (O_RDONLY to
// read its entries: read permission, not search); where /proc is not mounted, the reopening needs
// search permission too and answers the system's errno without it. When `seen` is given it gets the
// object's metadata (links not followed) whenever it could be looked at, failure or not; else
// st_mode stays 0. Any thread.
OpenedFd open_folder_at(int dir_fd, const std::string& name, int flags, struct stat* seen = nullptr);

// The folder that holds a path's last component, and that component's name. fd may be one the
// WorkspaceFolder holds: keep that folder alive while using it.
struct ParentFd {
  UniqueFd owned;    // set when the folder is not one the WorkspaceFolder holds
  int fd = -1;       // the folder (owned's descriptor or the WorkspaceFolder's); -1 with error
  std::string name;  // the last component, one name
  int error = 0;
};

// An open workspace folder: the descriptor of its parent, reached following no link, its name there,
// and its own descriptor beneath that (O_PATH). Move-only; one thread at a time uses an object, any
// thread may make one. Takes no lock: callers hold the workspace lock.
class WorkspaceFolder {
 public:
  // Opens path (absolute, its links resolved: the resolver's canonical workspace folder). A link on
  // the way to its parent was put in after the path was resolved: ELOOP. The folder itself opens
  // beneath its parent with O_NOFOLLOW: when that fails (a link in its place: ELOOP; missing, not a
  // folder), the calls below that need it answer that errno, while "" still names it in its parent.
  // A relative path or one holding a NUL is refused (EINVAL). error() tells whether the parent opened.
  static WorkspaceFolder open(const std::string& path, BeneathWalk walk = BeneathWalk::Kernel);

  // 0 when the parent opened, else the errno that every call below answers.
  int error() const { return error_; }
  const std::string& path() const { return path_; }

  // Opens beneath ("/"-separated components below the folder; "" is the folder itself) with flags
  // (open(2)'s; O_CLOEXEC is added), following no link, the last component included: a link met
  // answers ELOOP, a ".." EXDEV, a NUL EINVAL, a whole path (folder joined with beneath) of PATH_MAX
  // bytes or more ENAMETOOLONG, as the path's own open would. mode applies with O_CREAT.
  OpenedFd open_beneath(std::string_view beneath, int flags, mode_t mode = 0) const;

  // Opens the folder that holds beneath's last component (O_PATH) following no link, creating missing
  // folders one by one with mkdirat (mode 0777 before the umask) when create_missing, and answers it
  // with the component's name, on which the caller acts with *at calls (O_NOFOLLOW for an open).
  // Errors as open_beneath; for "" it is the workspace folder's own parent and name.
  ParentFd open_parent(std::string_view beneath, bool create_missing) const;

  // Whether folder joined with beneath is too long for the system to take as one path.
  bool too_long(std::string_view beneath) const;

 private:
  UniqueFd parent_, self_;
  std::string path_, name_;
  BeneathWalk walk_ = BeneathWalk::Kernel;
  int error_ = EBADF, self_error_ = EBADF;
};

// An entry beneath a workspace folder, found as stat(2) on its path would find it, but with every
// folder on the way reached by descriptor: a link there is refused, a link as the last component is
// followed for the metadata only (whatever acts on it opens it with O_NOFOLLOW).
struct WorkspaceEntry {
  ParentFd parent;            // its folder and name
  struct stat followed {};    // the metadata, a last link followed
  bool found = false;         // false when any step failed, as stat(2) would have
};

// Finds the entry beneath folder (see WorkspaceEntry). Any thread.
WorkspaceEntry find_workspace_entry(const WorkspaceFolder& folder, std::string_view beneath);

// The outcome of reading a whole text file beneath a workspace folder.
struct WorkspaceRead {
  enum class Outcome { Text, NotFound, IsDirectory, Failed } outcome = Outcome::Failed;
  // Text: the file's content (move it out); Failed: read_file's error text.
  std::string text;
};

// Reads the text file beneath folder without ever waiting (O_NONBLOCK) and never through a link:
// NotFound when find_workspace_entry finds nothing; IsDirectory for a folder (or a last link to one);
// Failed for a last link to anything else (ELOOP's text), for anything but a regular file ("Invalid
// argument (os error 22)"), past kWorkspaceReadMaxBytes ("File too large (os error 27)"), for text
// that is not UTF-8 ("stream did not contain valid UTF-8") and for a failing call (the system's
// "... (os error N)"). Any thread.
WorkspaceRead read_workspace_text(const WorkspaceFolder& folder, std::string_view beneath);

// The outcome of writing a file: the errno of the failing call, else 0 and the size after writing.
struct WorkspaceWrite {
  int error = 0;
  std::uint64_t size = 0;
};

// Makes content the whole of the regular file beneath folder: with create, missing parent folders
// are made and a missing file is created (0644 before the umask); a link, a missing file without
// create or a failing call answer its errno, anything but a regular file EINVAL (a FIFO without a
// reader ENXIO: nothing waits), all decided on the target opened for writing first. The path holds
// the old content whole or the new content whole at any moment: the content goes to a temporary
// file beside the target (TempFile: `.<name>.<random>`), is synced, gets the target's mode (and its
// owner and group where the system allows) and is renamed over it; a new file appears only whole.
// Written in place instead (truncated, then written, as a file once was): a file of more than one
// link (a rename would part them) and one whose folder will not let this user make a file in it or
// rename over the target (a folder with the sticky bit, the file another user's).
// On failure the temporary file is removed and the target is as it was. Content is written from
// the caller's buffer. Once settle_writes_in_flight has run, ECANCELED. Any thread.
WorkspaceWrite write_workspace_file(const WorkspaceFolder& folder, std::string_view beneath, std::string_view content,
                                    bool create);

// For an orderly end: waits until no write_workspace_file is in flight, or until `deadline`; each
// write still going then is abandoned: its temporary file is removed and it never replaces its
// target (it answers ECANCELED; a write in place goes on as it is). No write starts afterwards (the
// program is about to end). Answers how many were abandoned. Any thread; never throws.
std::size_t settle_writes_in_flight(std::chrono::steady_clock::time_point deadline);

// The outcome of removing an entry: found is false when find_workspace_entry finds nothing; else
// error is the errno of the first failing call, or 0.
struct WorkspaceRemoval {
  bool found = false;
  int error = 0;
};

// Removes the entry beneath folder: a file with unlinkat, a folder with everything in it, walking
// from descriptors (links inside are removed, never followed); "" removes the workspace folder
// itself. The entry itself being a link was put in after the check: ELOOP, nothing removed; so is a
// folder on the way that turns into a link (or, exchanged for one, back) while it is removed. Any thread.
WorkspaceRemoval remove_workspace_entry(const WorkspaceFolder& folder, std::string_view beneath);

}  // namespace vyr::workspace
