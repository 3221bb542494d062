/*
 * Reads go through libgit2, and each handle is owned by a unique_ptr whose deleter is the matching
 * libgit2 free function, so every early return releases what was opened. The diff and every change
 * go through a `git` child started in the repository folder. libgit2 is set up once per process
 * before any repository is opened. Each libgit2 failure is turned into text at once by
 * libgit2_error_text, which also clears the thread's error so a later call cannot report it.
 * Names, paths and messages that libgit2 hands back are checked as UTF-8 and replaced when they
 * are not. Arguments bound for the child are checked first so that none can be read as an option.
 */
#include "tools/code/git_tools.h"

#include <git2.h>

#include <array>
#include <memory>
#include <mutex>

#include "base/regex.h"
#include "base/text.h"
#include "base/time.h"
#include "tools/workspace/tool_text.h"
#include "base/unicode.h"

namespace vyr::code {
namespace {

// Used when a folder holds a NUL byte, since c_str() would silently cut the path at that byte and
// open a different folder.
constexpr std::string_view kNulInPath = "data contained a nul byte that could not be represented as a string";
constexpr std::string_view kTruncated = "\n... (truncated)";

// call_once makes concurrent first callers wait until setup has finished; nothing in this file
// undoes it.
void ensure_libgit2() {
  static std::once_flag once;
  std::call_once(once, [] { git_libgit2_init(); });
}

// A stateless deleter keeps each unique_ptr pointer-sized; unique_ptr never calls it on a null
// pointer, so a failed open needs no special case.
template <class T, void (*Free)(T*)>
struct Freer {
  void operator()(T* p) const { Free(p); }
};
using Repo = std::unique_ptr<git_repository, Freer<git_repository, git_repository_free>>;
using StatusList = std::unique_ptr<git_status_list, Freer<git_status_list, git_status_list_free>>;
using Reference = std::unique_ptr<git_reference, Freer<git_reference, git_reference_free>>;
using Revwalk = std::unique_ptr<git_revwalk, Freer<git_revwalk, git_revwalk_free>>;
using Commit = std::unique_ptr<git_commit, Freer<git_commit, git_commit_free>>;
using BranchIter = std::unique_ptr<git_branch_iterator, Freer<git_branch_iterator, git_branch_iterator_free>>;

// Indexed by libgit2's error class; entry 0 is never printed, because libgit2_error_text appends a
// class only for 1 through 34.
constexpr std::array<std::string_view, 35> kClassNames{
    "None",  "NoMemory", "Os",        "Invalid", "Reference", "Zlib",     "Repository", "Config",     "Regex",
    "Odb",   "Index",    "Object",    "Net",     "Tag",       "Tree",     "Indexer",    "Ssl",        "Submodule",
    "Thread", "Stash",   "Checkout",  "FetchHead", "Merge",   "Ssh",      "Filter",     "Revert",     "Callback",
    "CherryPick", "Describe", "Rebase", "Filesystem", "Patch", "Worktree", "Sha1",     "Http"};

// Codes not listed here, such as -1, give empty text, and then no code suffix is appended.
std::string_view code_name(int code) {
  switch (code) {
    case -3: return "NotFound";
    case -4: return "Exists";
    case -5: return "Ambiguous";
    case -6: return "BufSize";
    case -7: return "User";
    case -8: return "BareRepo";
    case -9: return "UnbornBranch";
    case -10: return "Unmerged";
    case -11: return "NotFastForward";
    case -12: return "InvalidSpec";
    case -13: return "Conflict";
    case -14: return "Locked";
    case -15: return "Modified";
    case -16: return "Auth";
    case -17: return "Certificate";
    case -18: return "Applied";
    case -19: return "Peel";
    case -20: return "Eof";
    case -21: return "Invalid";
    case -22: return "Uncommitted";
    case -33: return "HashsumMismatch";
    case -34: return "IndexDirty";
    case -35: return "ApplyFail";
    case -36: return "Owner";
    case -37: return "Timeout";
    default: return {};
  }
}

// The text of the error the failing call (which returned `code`) left on this thread; clears it.
std::string libgit2_error_text(int code) {
  // Example: message "x", class 3, code -3 gives "x; class=Invalid (3); code=NotFound (-3)".
  const git_error* e = git_error_last();
  std::string text = e && e->message ? std::string(e->message) : std::string("an unknown git error occurred");
  // The class is read before the clear below, because e points into the thread's error state that
  // the clear discards; without a message it counts as 0, so no class is appended.
  const int klass = e && e->message ? e->klass : 0;
  git_error_clear();
  if (klass > 0 && klass <= 34)
    text += "; class=" + std::string(kClassNames[static_cast<std::size_t>(klass)]) + " (" + std::to_string(klass) + ")";
  if (const std::string_view name = code_name(code); !name.empty())
    text += "; code=" + std::string(name) + " (" + std::to_string(code) + ")";
  return text;
}

// A relative folder, "." included, is taken from the current directory of this process for libgit2
// and is the working directory of the git child.
std::string repo_folder(const std::optional<std::string>& repo_path) { return repo_path ? *repo_path : "."; }

// Opens exactly the folder (a working folder or its git folder), or answers "Not a git repo: ...".
CommandResult<Repo> open_repo(const std::string& folder) {
  ensure_libgit2();
  if (folder.find('\0') != std::string::npos) return CommandError{"Not a git repo: " + std::string(kNulInPath)};
  git_repository* raw = nullptr;
  const int rc = git_repository_open(&raw, folder.c_str());
  if (rc < 0) return CommandError{"Not a git repo: " + libgit2_error_text(rc)};
  return Repo(raw);
}

// A null or non-UTF-8 name both become "unknown", so the JSON answers carry only valid UTF-8 text.
std::string utf8_or_unknown(const char* s) {
  if (!s) return "unknown";
  std::string_view v(s);
  return is_valid_utf8(v) ? std::string(v) : std::string("unknown");
}

// Runs git in folder; on a start failure the start text, on a non-zero exit git's error stream.
Status run_git(const std::string& folder, std::vector<std::string> args, const Environment& env,
               ProcessResult* result = nullptr) {
  // *result is written only on success, so callers read r only after run_git returned Done.
  ProcessResult r =
      run_process({.program = "git", .args = std::move(args), .env = env, .cwd = folder, .end_with_program = true});
  // ran() is false when git could not be started at all; a non-zero exit is reported with git's
  // error stream, decoded lossily.
  if (!r.ran()) return Failure{workspace::os_error_text(r.error())};
  if (r.status != 0) return Failure{lossy_utf8(r.err)};
  if (result) *result = std::move(r);
  return Done{};
}

// Example: "fix\r\nbody" gives "fix"; a null, empty or non-UTF-8 message gives "".
std::string first_line(const char* message) {
  if (!message || !*message) return "";
  std::string_view m(message);
  if (!is_valid_utf8(m)) return "";
  const std::size_t lf = m.find('\n');
  if (lf == std::string_view::npos) return std::string(m);
  std::string_view line = m.substr(0, lf);
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return std::string(line);
}

}  // namespace

std::string git_status_text(unsigned flags) {
  static constexpr std::array<std::pair<unsigned, std::string_view>, 12> kFlags{{
      {0x1, "INDEX_NEW"},
      {0x2, "INDEX_MODIFIED"},
      {0x4, "INDEX_DELETED"},
      {0x8, "INDEX_RENAMED"},
      {0x10, "INDEX_TYPECHANGE"},
      {0x80, "WT_NEW"},
      {0x100, "WT_MODIFIED"},
      {0x200, "WT_DELETED"},
      {0x400, "WT_TYPECHANGE"},
      {0x800, "WT_RENAMED"},
      {0x4000, "IGNORED"},
      {0x8000, "CONFLICTED"},
  }};
  // 0xCF9F is the OR of the table's bits (0x1F, 0xF80 and 0xC000), so any other bit is dropped
  // before the empty test: 0x1000 alone gives "Status(0x0)", and 0x101 gives "Status(INDEX_NEW |
  // WT_MODIFIED)".
  flags &= 0xCF9Fu;
  if (flags == 0) return "Status(0x0)";
  std::string out = "Status(";
  bool first = true;
  for (const auto& [bit, name] : kFlags) {
    if (!(flags & bit)) continue;
    if (!first) out += " | ";
    out += name;
    first = false;
  }
  return out + ")";
}

std::string shape_diff_text(std::string text) {
  if (text.empty()) return "(no changes)";
  if (text.size() <= kGitDiffMaxBytes) return text;
  // Example: if a three-byte character occupies bytes 9998 to 10000, it is dropped whole, leaving
  // 9998 bytes before the marker.
  text.resize(cut_utf8(text, kGitDiffMaxBytes).size());
  text += kTruncated;
  return text;
}

Status check_git_identifier(std::string_view name) {
  std::string error;
  // The + requires at least two characters, so "a" fails. The begin and end check demands a
  // whole-string match, since $ may also match before a final newline. A failed compile fails
  // every name.
  const std::optional<Regex> re = Regex::compile("^[a-zA-Z0-9][a-zA-Z0-9._/-]+$", &error);
  Regex::Match m;
  if (re && re->search(name, 0, m) == Regex::Status::Found && m.groups[0]->begin == 0 && m.groups[0]->end == name.size())
    return Done{};
  return Failure{"Invalid git identifier: " + std::string(name)};
}

CommandResult<nlohmann::json> git_status_of_repo(const std::optional<std::string>& repo_path) {
  CommandResult<Repo> repo = open_repo(repo_folder(repo_path));
  if (!repo.ok()) return repo.error();
  git_status_list* raw_list = nullptr;
  if (const int rc = git_status_list_new(&raw_list, repo.value().get(), nullptr); rc < 0)
    return CommandError{libgit2_error_text(rc)};
  StatusList list(raw_list);
  nlohmann::json entries = nlohmann::json::array();
  const std::size_t count = git_status_list_entrycount(list.get());
  for (std::size_t i = 0; i < count; ++i) {
    const git_status_entry* e = git_status_byindex(list.get(), i);
    if (!e) continue;
    // The old path of the staged change is preferred, then that of the unstaged one; for a rename
    // this reports the previous name.
    const char* path = e->head_to_index ? e->head_to_index->old_file.path
                       : e->index_to_workdir ? e->index_to_workdir->old_file.path
                                              : nullptr;
    const unsigned flags = static_cast<unsigned>(e->status);
    nlohmann::json entry;
    entry["file"] = utf8_or_unknown(path);
    // Only new, modified and deleted index changes count as staged; a staged rename or type change
    // alone reports false.
    entry["staged"] = (flags & (GIT_STATUS_INDEX_NEW | GIT_STATUS_INDEX_MODIFIED | GIT_STATUS_INDEX_DELETED)) != 0;
    entry["status"] = git_status_text(flags);
    entries.push_back(std::move(entry));
  }
  nlohmann::json branch = nullptr;
  git_reference* raw_head = nullptr;
  // A HEAD that cannot be resolved, for example an unborn one, leaves branch null; its error is
  // cleared so it cannot leak into a later libgit2_error_text on this thread.
  if (git_repository_head(&raw_head, repo.value().get()) == 0) {
    Reference head(raw_head);
    const char* shorthand = git_reference_shorthand(head.get());
    if (shorthand && is_valid_utf8(shorthand)) branch = shorthand;
  } else {
    git_error_clear();
  }
  nlohmann::json answer;
  answer["branch"] = std::move(branch);
  answer["count"] = entries.size();
  answer["entries"] = std::move(entries);
  return answer;
}

CommandResult<std::string> git_diff_of_repo(const std::optional<std::string>& repo_path, std::optional<bool> staged,
                                            const std::optional<std::string>& file_path, const Environment& env) {
  const std::string folder = repo_folder(repo_path);
  {
    // Opened only as a check and closed at the end of this block, before git runs.
    CommandResult<Repo> repo = open_repo(folder);
    if (!repo.ok()) return repo.error();
  }
  std::vector<std::string> args{"diff"};
  if (staged.value_or(false)) args.emplace_back("--staged");
  if (file_path) {
    // A leading '-' is refused, and the "--" makes git read what follows as a path.
    if (!file_path->empty() && file_path->front() == '-') return CommandError{"Invalid file_path: cannot start with '-'"};
    args.emplace_back("--");
    args.push_back(*file_path);
  }
  ProcessResult r;
  if (Status run = run_git(folder, std::move(args), env, &r); !run) return CommandError{run.error()};
  return shape_diff_text(lossy_utf8(r.out));
}

CommandResult<nlohmann::json> git_commit_in_repo(const std::optional<std::string>& repo_path, const std::string& message,
                                                 const Environment& env) {
  const std::string folder = repo_folder(repo_path);
  // Only the blank test uses the trimmed text; git receives the message as given, as a separate
  // argument.
  if (trim_white_space(message).empty()) return CommandError{"Commit message required"};
  // Run directly rather than through run_git so that a non-zero exit gets the "Commit failed: "
  // prefix, while a start failure keeps the bare system text.
  ProcessResult r = run_process(
      {.program = "git", .args = {"commit", "-m", message}, .env = env, .cwd = folder, .end_with_program = true});
  if (!r.ran()) return CommandError{workspace::os_error_text(r.error())};
  if (r.status != 0) return CommandError{"Commit failed: " + lossy_utf8(r.err)};
  nlohmann::json answer;
  answer["message"] = message;
  answer["success"] = true;
  return answer;
}

CommandResult<nlohmann::ordered_json> git_log_of_repo(const std::optional<std::string>& repo_path,
                                                      std::optional<std::uint64_t> max_count) {
  CommandResult<Repo> repo = open_repo(repo_folder(repo_path));
  if (!repo.ok()) return repo.error();
  git_revwalk* raw_walk = nullptr;
  if (const int rc = git_revwalk_new(&raw_walk, repo.value().get()); rc < 0) return CommandError{libgit2_error_text(rc)};
  Revwalk walk(raw_walk);
  if (const int rc = git_revwalk_push_head(walk.get()); rc < 0) return CommandError{libgit2_error_text(rc)};
  // Example: none gives 10, 200 gives 50, and 0 returns an empty list without reading any commit.
  const std::uint64_t limit = max_count ? std::min<std::uint64_t>(*max_count, 50) : 10;
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  git_oid oid;
  while (list.size() < limit) {
    const int rc = git_revwalk_next(&oid, walk.get());
    if (rc == GIT_ITEROVER) break;
    if (rc < 0) return CommandError{libgit2_error_text(rc)};
    git_commit* raw_commit = nullptr;
    if (const int lrc = git_commit_lookup(&raw_commit, repo.value().get(), &oid); lrc < 0)
      return CommandError{libgit2_error_text(lrc)};
    Commit commit(raw_commit);
    // git_oid_tostr writes at most size-1 characters plus a NUL, so the hash is the first 8 hex
    // digits.
    char hash[9];
    git_oid_tostr(hash, sizeof hash, &oid);
    const git_signature* author = git_commit_author(commit.get());
    nlohmann::ordered_json entry;
    entry["hash"] = std::string(hash);
    entry["message"] = first_line(git_commit_message(commit.get()));
    entry["author"] = utf8_or_unknown(author ? author->name : nullptr);
    entry["timestamp"] = rfc3339_utc(git_commit_time(commit.get()));
    list.push_back(std::move(entry));
  }
  return list;
}

CommandResult<nlohmann::json> git_branch_in_repo(const std::optional<std::string>& repo_path,
                                                 const std::optional<std::string>& action,
                                                 const std::optional<std::string>& branch_name, const Environment& env) {
  const std::string folder = repo_folder(repo_path);
  const std::string act = action.value_or("list");
  // create and switch never open the repository here: the name is validated and git decides, and
  // the "--" after the name makes switch read it as a branch, not a path.
  if (act == "create" || act == "switch") {
    if (!branch_name) return CommandError{"branch_name required"};
    if (Status name = check_git_identifier(*branch_name); !name) return CommandError{name.error()};
    std::vector<std::string> args =
        act == "create" ? std::vector<std::string>{"checkout", "-b", *branch_name}
                        : std::vector<std::string>{"checkout", *branch_name, "--"};
    if (Status run = run_git(folder, std::move(args), env); !run) return CommandError{run.error()};
    nlohmann::json answer;
    answer[act == "create" ? "created" : "switched"] = *branch_name;
    return answer;
  }
  // Unknown actions are refused before the repository is opened.
  if (act != "list" && act != "current") return CommandError{"Unknown action: " + act};

  CommandResult<Repo> repo = open_repo(folder);
  if (!repo.ok()) return repo.error();
  git_branch_iterator* raw_iter = nullptr;
  if (const int rc = git_branch_iterator_new(&raw_iter, repo.value().get(), GIT_BRANCH_ALL); rc < 0)
    return CommandError{libgit2_error_text(rc)};
  BranchIter iter(raw_iter);
  nlohmann::json branches = nlohmann::json::array();
  std::string current;
  while (true) {
    git_reference* raw_ref = nullptr;
    git_branch_t type;
    const int rc = git_branch_next(&raw_ref, &type, iter.get());
    if (rc == GIT_ITEROVER) break;
    if (rc < 0) return CommandError{libgit2_error_text(rc)};
    // Wrapped before the remote test, so skipped remote references are freed too.
    Reference ref(raw_ref);
    if (type == GIT_BRANCH_REMOTE) continue;
    const char* raw_name = nullptr;
    std::string name = "unknown";
    // A name libgit2 cannot give becomes "unknown", and its error is cleared.
    if (git_branch_name(&raw_name, ref.get()) == 0) name = utf8_or_unknown(raw_name);
    else git_error_clear();
    const bool is_head = git_branch_is_head(ref.get()) == 1;
    // current stays "" when no local branch is HEAD, as with a detached HEAD.
    if (is_head) current = name;
    nlohmann::json entry;
    entry["current"] = is_head;
    entry["name"] = name;
    branches.push_back(std::move(entry));
  }
  nlohmann::json answer;
  answer["branches"] = std::move(branches);
  answer["current"] = current;
  return answer;
}

CommandResult<nlohmann::json> git_add_in_repo(const std::optional<std::string>& repo_path,
                                              const std::vector<std::string>& files, const Environment& env) {
  const std::string folder = repo_folder(repo_path);
  if (files.empty()) return CommandError{"No files specified"};
  // One bad entry fails the whole call before git starts; with no "--" passed to add, this check
  // is what keeps an entry from being read as an option.
  for (const std::string& f : files)
    if (f.empty() || f.front() == '-') return CommandError{"Invalid file path: '" + f + "'"};
  std::vector<std::string> args{"add"};
  args.insert(args.end(), files.begin(), files.end());
  if (Status run = run_git(folder, std::move(args), env); !run) return CommandError{run.error()};
  nlohmann::json answer;
  // Both fields echo the request, not what git actually staged.
  answer["count"] = files.size();
  answer["staged"] = files;
  return answer;
}

}  // namespace vyr::code
