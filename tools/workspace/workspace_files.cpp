/*
 * Confines callers' paths to one workspace folder and runs the file commands on them.
 * resolve_workspace rejects a bad id or any ".." component and creates the folder. It then
 * resolves the joined path component by component with walk_to_real_path and accepts it only when
 * its components start with the canonical folder's. open_workspace_target adds the folder opened
 * by descriptor, so read_file, write_file, list_files and delete_file act through that descriptor
 * and the beneath path, not the resolved string. get_workspace_stats skips the resolver, so it
 * never creates a folder. Every command takes the workspace lock before resolving and keeps it
 * until it returns.
 */
#include "tools/workspace/workspace_files.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <deque>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "app/app_state.h"
#include "base/json_write.h"
#include "base/text.h"
#include "base/time.h"
#include "tools/workspace/tool_text.h"
#include "tools/workspace/tree_walk.h"

namespace vyr::workspace {
namespace {

// Link hops allowed in one walk_to_real_path call; once this many have been followed, the rest of
// the path is kept unresolved, so a link loop ends.
constexpr int kMaxLinkHops = 40;

// Empty pieces are kept: "/a//b" gives "", "a", "", "b", so a leading separator shows as an empty
// first part and callers decide what empties mean.
std::vector<std::string> split_components(const std::string& text, bool backslash_too) {
  std::vector<std::string> parts;
  std::string cur;
  for (const char c : text) {
    if (c == '/' || (backslash_too && c == '\\')) {
      parts.push_back(std::move(cur));
      cur.clear();
    } else {
      cur.push_back(c);
    }
  }
  parts.push_back(std::move(cur));
  return parts;
}

// Uses only the first count components, each with a leading slash: {"a","b"} with count 2 gives
// "/a/b", and count 0 gives "/".
std::string join_absolute(const std::vector<std::string>& comps, std::size_t count) {
  if (count == 0) return "/";
  std::string p;
  for (std::size_t i = 0; i < count; ++i) p += "/" + comps[i];
  return p;
}

// Walks path (absolute, "/"-separated) component by component as the file system would: links
// replaced by their text, "." dropped, ".." going up from what is resolved so far; after the first
// missing component the rest is applied lexically until a ".." climbs back into existing folders.
std::string walk_to_real_path(const std::string& path) {
  std::deque<std::string> pending;
  for (auto& c : split_components(path, false)) pending.push_back(std::move(c));
  std::vector<std::string> done;
  std::size_t missing_tail = 0;  // components at the end of done that do not exist
  int hops = 0;
  while (!pending.empty()) {
    std::string c = std::move(pending.front());
    pending.pop_front();
    // Empty components come from leading or repeated slashes.
    if (c.empty() || c == ".") continue;
    if (c == "..") {
      // At the root, ".." stays at the root, as the file system treats it.
      if (!done.empty()) done.pop_back();
      // Going up over a missing component shrinks the missing tail: in "/w/nope/../real", "nope"
      // starts the tail, ".." removes it, and "real" is looked up again.
      if (missing_tail > 0) --missing_tail;
      continue;
    }
    // After a missing component nothing further can be looked up, and a NUL cannot reach lstat, so
    // such a component is kept as text and counted missing.
    if (missing_tail > 0 || c.find('\0') != std::string::npos) {
      done.push_back(std::move(c));
      ++missing_tail;
      continue;
    }
    // lstat does not follow links, so each link on the way is seen here and replaced by its text.
    const std::string here = join_absolute(done, done.size()) + (done.empty() ? "" : "/") + c;
    struct stat st {};
    if (::lstat(here.c_str(), &st) != 0) {
      done.push_back(std::move(c));
      // Any lstat failure, not only a missing entry, starts the missing tail.
      missing_tail = 1;
      continue;
    }
    if (!S_ISLNK(st.st_mode)) {
      done.push_back(std::move(c));
      continue;
    }
    char buf[PATH_MAX];
    const ssize_t n = ::readlink(here.c_str(), buf, sizeof buf);
    // The hop is counted before the readlink result is checked, so either the 41st link or an
    // unreadable link ends resolution.
    if (++hops > kMaxLinkHops || n < 0) {
      // Unresolvable: keep what resolved and append the rest verbatim.
      done.push_back(std::move(c));
      for (auto& rest : pending) {
        if (!rest.empty()) done.push_back(std::move(rest));
      }
      pending.clear();
      break;
    }
    const std::string target(buf, static_cast<std::size_t>(n));
    // An absolute target restarts from the root; a relative one resolves from the link's folder,
    // because the link's own name was never pushed onto done.
    if (!target.empty() && target.front() == '/') done.clear();
    auto parts = split_components(target, false);
    // Pushed in reverse so that the target's components come before what remained of the path: a
    // link to "../c" with "d" pending leaves "..", "c", "d".
    for (auto it = parts.rbegin(); it != parts.rend(); ++it) pending.push_front(std::move(*it));
  }
  return join_absolute(done, done.size());
}

// Dropping empty and "." parts lets paths be compared component by component.
std::vector<std::string> nonempty_components(const std::string& path) {
  std::vector<std::string> out;
  for (auto& c : split_components(path, false)) {
    if (!c.empty() && c != ".") out.push_back(std::move(c));
  }
  return out;
}

bool has_nul(const std::string& s) { return s.find('\0') != std::string::npos; }

std::string file_not_found(const std::string& arg) { return "File not found: " + arg; }

// Keys go into nlohmann::json, whose objects keep keys sorted; name and relative path are raw
// bytes, so both go through lossy_utf8.
nlohmann::json entry_object(const std::string& name, const std::string& relative, const struct stat& meta,
                            bool is_directory) {
  nlohmann::json e;
  e["is_directory"] = is_directory;
  e["modified"] = rfc3339_utc(meta.st_mtim);
  e["name"] = lossy_utf8(name);
  e["relative_path"] = lossy_utf8(relative);
  e["size"] = static_cast<std::uint64_t>(meta.st_size);
  return e;
}

// Metadata of an entry with links followed; then through an O_PATH open; else the errno.
int followed_metadata(int dir_fd, const std::string& at_name, struct stat& st) {
  if (::fstatat(dir_fd, at_name.c_str(), &st, 0) == 0) return 0;
  const int fd = ::openat(dir_fd, at_name.c_str(), O_PATH | O_CLOEXEC);
  if (fd < 0) return errno;
  const int rc = ::fstat(fd, &st) == 0 ? 0 : errno;
  ::close(fd);
  return rc;
}

// The path with every link resolved (realpath), if it exists.
std::optional<std::string> real_path(const std::string& path) {
  // realpath with a null buffer allocates its answer, which is freed here after copying.
  char* real = ::realpath(path.c_str(), nullptr);
  if (!real) return std::nullopt;
  std::string out = real;
  std::free(real);
  return out;
}

}  // namespace

std::string resolution_error_text(const WorkspaceResolution& r) {
  // A Refused answer carries no error text, so the fixed traversal text is used for it.
  return r.kind == WorkspaceResolution::Kind::Refused ? std::string(kTraversalBlocked) : r.error;
}

bool is_plain_workspace_id(const std::string& id) {
  if (id.empty() || id == "." || id == "..") return false;
  return id.find('/') == std::string::npos && id.find('\\') == std::string::npos;
}

WorkspaceResolution resolve_workspace(const std::filesystem::path& root, const std::string& id,
                                      const std::string& relative) {
  using Kind = WorkspaceResolution::Kind;
  // The id is checked before any file-system step, so a bad id creates nothing.
  if (!is_plain_workspace_id(id)) return {Kind::Refused, {}, {}};
  // A NUL byte in the id cannot be passed to the system, so it fails as EINVAL before
  // create_directories.
  if (has_nul(id)) return {Kind::CannotCreate, {}, os_error_text(EINVAL)};
  const std::filesystem::path folder = root / id;
  std::error_code ec;
  // create_directories succeeds when the folder already exists, so any command may be the one that
  // first creates it.
  std::filesystem::create_directories(folder, ec);
  if (ec) return {Kind::CannotCreate, {}, os_error_text(ec.value())};

  // Backslashes split components as well, so "..\x" is refused just like "../x".
  const auto rel_parts = split_components(relative, true);
  for (const auto& c : rel_parts) {
    if (c == "..") return {Kind::Refused, {}, {}};
  }
  std::string rel_slashed;
  for (std::size_t i = 0; i < rel_parts.size(); ++i) rel_slashed += (i ? "/" : "") + rel_parts[i];

  std::string folder_abs = std::filesystem::absolute(folder, ec).string();
  // If the absolute path cannot be formed, the folder path is used as given.
  if (ec) folder_abs = folder.string();
  // The folder is canonicalised so that its components can be compared with the fully resolved
  // target; a folder realpath cannot resolve is compared as its absolute path.
  std::string folder_real = real_path(folder_abs).value_or(folder_abs);
  const std::string joined =
      !rel_slashed.empty() && rel_slashed.front() == '/' ? rel_slashed : folder_abs + "/" + rel_slashed;
  const std::string target = walk_to_real_path(joined);

  const auto folder_comps = nonempty_components(folder_real);
  const auto target_comps = nonempty_components(target);
  // The prefix is compared by whole components, so a target under "/r/ab" does not pass for the
  // folder "/r/a".
  if (target_comps.size() < folder_comps.size()) return {Kind::Refused, {}, {}};
  for (std::size_t i = 0; i < folder_comps.size(); ++i) {
    if (folder_comps[i] != target_comps[i]) return {Kind::Refused, {}, {}};
  }
  std::string beneath;
  for (std::size_t i = folder_comps.size(); i < target_comps.size(); ++i)
    beneath += (i > folder_comps.size() ? "/" : "") + target_comps[i];
  return {Kind::Path, target, {}, std::move(folder_real), std::move(beneath)};
}

Result<std::filesystem::path> resolve_workspace_path(const std::filesystem::path& root, const std::string& id,
                                                     const std::string& relative) {
  const auto r = resolve_workspace(root, id, relative);
  if (r.kind != WorkspaceResolution::Kind::Path) return Failure{resolution_error_text(r)};
  return std::filesystem::path(r.path);
}

WorkspaceTarget open_workspace_target(const std::filesystem::path& root, const std::string& id,
                                      const std::string& relative) {
  WorkspaceTarget target{resolve_workspace(root, id, relative), {}};
  // Only a Path answer opens the folder; on a refusal folder stays default-constructed.
  if (target.ok()) target.folder = WorkspaceFolder::open(target.where.folder);
  return target;
}

void write_json_text(std::string& out, const FileRead& r) {
  // The 96 extra bytes cover the fixed keys and the two numbers.
  out.reserve(out.size() + r.content.size() + r.file_path.size() + 96);
  out += R"({"content":)";
  append_json_string(out, r.content);  // read_workspace_text gives UTF-8 only
  out += R"(,"file_path":)";
  // file_path comes from the caller and may not be UTF-8, so invalid bytes are replaced instead of
  // making dump throw.
  out += nlohmann::json(r.file_path).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  out += R"(,"size_bytes":)" + std::to_string(r.size_bytes);
  out += R"(,"total_lines":)" + std::to_string(r.total_lines) + "}";
}

CommandResult<FileRead> read_file(AppState& state, const std::string& workspace_id, const std::string& file_path) {
  auto ws = state.workspace->lock();
  const WorkspaceTarget target = open_workspace_target(ws->root, workspace_id, file_path);
  if (!target.ok()) return CommandError{resolution_error_text(target.where)};
  // The read goes through the opened folder descriptor and the beneath path, not the resolved path
  // string.
  WorkspaceRead read = read_workspace_text(target.folder, target.where.beneath);
  switch (read.outcome) {
    case WorkspaceRead::Outcome::NotFound: return CommandError{file_not_found(file_path)};
    case WorkspaceRead::Outcome::IsDirectory: return CommandError{"Path is a directory"};
    case WorkspaceRead::Outcome::Failed: return CommandError{std::move(read.text)};
    case WorkspaceRead::Outcome::Text: break;
  }
  // size_bytes counts the bytes of the text read.
  const std::uint64_t size = read.text.size();
  const std::uint64_t lines = count_lines(read.text);
  return FileRead{.content = std::move(read.text), .file_path = file_path, .size_bytes = size, .total_lines = lines};
}

CommandResult<nlohmann::json> write_file(AppState& state, const std::string& workspace_id, const std::string& file_path,
                                         const std::string& content) {
  auto ws = state.workspace->lock();
  const WorkspaceTarget target = open_workspace_target(ws->root, workspace_id, file_path);
  if (!target.ok()) return CommandError{resolution_error_text(target.where)};
  const WorkspaceWrite written = write_workspace_file(target.folder, target.where.beneath, content, true);
  if (written.error) return CommandError{os_error_text(written.error)};
  nlohmann::json j;
  j["file_path"] = file_path;
  j["size_bytes"] = written.size;
  j["success"] = true;
  return j;
}

CommandResult<nlohmann::json> list_files(AppState& state, const std::string& workspace_id,
                                         const std::optional<std::string>& directory, std::optional<bool> recursive) {
  auto ws = state.workspace->lock();
  // With no directory given, the workspace folder itself (".") is listed.
  const WorkspaceTarget target = open_workspace_target(ws->root, workspace_id, directory.value_or("."));
  if (!target.ok()) return CommandError{resolution_error_text(target.where)};
  const WorkspaceResolution& where = target.where;
  nlohmann::json files = nlohmann::json::array();
  const WorkspaceEntry entry = find_workspace_entry(target.folder, where.beneath);
  // A directory that does not exist answers an empty listing rather than an error.
  if (!entry.found) {
    nlohmann::json j;
    j["count"] = 0;
    j["files"] = std::move(files);
    return j;
  }
  // The listed folder is decided on as the walk opens it: a link found there was put in after the
  // path was resolved (ELOOP); anything else but a folder cannot be listed flat (ENOTDIR).
  if (!recursive.value_or(false)) {
    int failure = 0;
    const int rc = walk_tree_at(
        entry.parent.fd, entry.parent.name, where.path, 1,
        [&](const WalkEntry& e) {
          // Depth 0 is the listed folder itself; it is checked but not listed.
          if (e.depth == 0) {
            if (!S_ISDIR(e.own.st_mode)) failure = S_ISLNK(e.own.st_mode) ? ELOOP : ENOTDIR;
            return failure == 0;
          }
          struct stat meta {};
          // Flags 0 follow links, so a link to a file reports the file's size and time, a link to
          // a folder is listed as a folder, and a dangling link stops the listing with its errno.
          if (::fstatat(e.dir_fd, e.at_name.c_str(), &meta, 0) != 0) {
            failure = errno;
            return false;
          }
          files.push_back(entry_object(e.name, e.relative, meta, S_ISDIR(meta.st_mode)));
          return true;
        },
        [](const std::string&, int) { return false; });
    if (failure) return CommandError{os_error_text(failure)};
    // rc is -1 when visit stopped, and that case's errno is already in failure, so only a positive
    // rc is reported here.
    if (rc > 0) return CommandError{os_error_text(rc)};
  } else {
    int failure = 0;
    const int rc = walk_tree_at(
        entry.parent.fd, entry.parent.name, where.path, kWorkspaceWalkMaxDepth,
        [&](const WalkEntry& e) {
          // Unlike the flat listing, depth 0 is listed too, with an empty relative path, and a
          // start that is a file is listed alone; only a link as the start is refused.
          if (e.depth == 0 && S_ISLNK(e.own.st_mode)) {
            failure = ELOOP;
            return false;
          }
          struct stat meta {};
          if (const int err = followed_metadata(e.dir_fd, e.at_name, meta)) {
            failure = err;
            return false;
          }
          // is_directory comes from the unfollowed mode, so a link to a folder is listed as not a
          // directory and never entered, while its size and time are its target's.
          files.push_back(entry_object(e.name, e.relative, meta, S_ISDIR(e.own.st_mode)));
          return true;
        },
        [](const std::string&, int) { return false; });
    if (failure) return CommandError{os_error_text(failure)};
    if (rc > 0) return CommandError{os_error_text(rc)};
  }
  nlohmann::json j;
  j["count"] = files.size();
  j["files"] = std::move(files);
  return j;
}

CommandResult<nlohmann::json> delete_file(AppState& state, const std::string& workspace_id, const std::string& file_path) {
  auto ws = state.workspace->lock();
  const WorkspaceTarget target = open_workspace_target(ws->root, workspace_id, file_path);
  if (!target.ok()) return CommandError{resolution_error_text(target.where)};
  const WorkspaceRemoval removed = remove_workspace_entry(target.folder, target.where.beneath);
  // Not found is checked before the error, so a missing entry reports the caller's path rather
  // than a system text.
  if (!removed.found) return CommandError{file_not_found(file_path)};
  if (removed.error) return CommandError{os_error_text(removed.error)};
  nlohmann::json j;
  j["deleted"] = file_path;
  j["success"] = true;
  return j;
}

CommandResult<nlohmann::json> get_workspace_stats(AppState& state, const std::string& workspace_id) {
  auto ws = state.workspace->lock();
  // The id is checked here without the resolver, since the resolver would create the folder.
  if (!is_plain_workspace_id(workspace_id)) return CommandError{kTraversalBlocked};
  std::uint64_t count = 0, total = 0;
  // Never creates the folder: a missing root or folder counts nothing.
  if (const auto root = real_path(ws->root.string())) {
    const WorkspaceFolder folder = WorkspaceFolder::open(*root + "/" + workspace_id);
    const WorkspaceEntry entry = find_workspace_entry(folder, "");
    if (entry.found) {
      walk_tree_at(
          entry.parent.fd, entry.parent.name, folder.path(), kWorkspaceWalkMaxDepth,
          [&](const WalkEntry& e) {
            // Only regular files count, looked at without following links, so a link's target adds
            // nothing.
            if (S_ISREG(e.own.st_mode)) {
              ++count;
              total += static_cast<std::uint64_t>(e.own.st_size);
            }
            return true;
          },
          [](const std::string&, int) { return true; });
    }
  }
  nlohmann::json j;
  j["file_count"] = count;
  j["total_size_bytes"] = total;
  j["workspace_id"] = workspace_id;
  return j;
}

}  // namespace vyr::workspace
