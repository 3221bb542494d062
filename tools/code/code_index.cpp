#include "tools/code/code_index.h"

#include <array>
#include <cstring>
#include <deque>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <fcntl.h>
#include <malloc.h>
#include <functional>
#include <memory>
#include <mutex>
#include <sys/stat.h>
#include <unordered_map>

#include <filesystem>

#include "base/io.h"
#include "base/log.h"
#include "base/regex.h"
#include "base/text.h"
#include "tools/workspace/tool_text.h"
#include "tools/code/folded_search.h"
#include "tools/code/glob.h"
#include "tools/code/symbol_patterns.h"
#include "tools/workspace/tree_walk.h"
#include "base/unicode.h"

namespace vyr::code {
namespace {

// The index keeps each file's content once; a symbol is a record of places in it, and becomes a
// CodeSymbol only when a search answers it.
struct StoredSymbol {
  std::uint32_t file = 0;        // into files
  std::uint32_t line = 0;        // from 1
  std::uint32_t line_begin = 0;  // where the line starts in the file's content (it runs to LF or CR LF)
  std::uint32_t name_begin = 0;  // the name's bytes in the file's content
  std::uint32_t name_size = 0;
  std::uint8_t kind = 0;  // a kind number of the symbol table (kind_text)
};

// Lower-cased names that differ from the text they were found in, kept in blocks that never move.
class KeyArena {
 public:
  std::string_view keep(const std::string& text) {
    if (text.size() > kBlock - used_ || blocks_.empty()) {
      blocks_.push_back(std::make_unique<char[]>(std::max(kBlock, text.size())));
      used_ = 0;
    }
    char* at = blocks_.back().get() + used_;
    std::memcpy(at, text.data(), text.size());
    used_ += text.size();
    return {at, text.size()};
  }

 private:
  static constexpr std::size_t kBlock = 64 * 1024;
  std::vector<std::unique_ptr<char[]>> blocks_;
  std::size_t used_ = 0;
};

// A run of `symbols_by_name` in CodeIndex::by_name.
struct NameGroup {
  std::uint32_t first = 0;
  std::uint32_t count = 0;
};

struct CodeIndex {
  struct File {
    const std::string* relative = nullptr;  // the key of file_contents that names it
    std::string content;
    bool ascii = true;
  };
  std::vector<StoredSymbol> symbols;
  std::string root_path;
  // Lower-cased name -> the indexes into symbols of every symbol of that name, in found order. A
  // key is the name itself in a file's content when lower-casing leaves it as it is, else in keys.
  std::unordered_map<std::string_view, NameGroup> symbols_by_name;
  std::vector<std::uint32_t> by_name;
  KeyArena keys;
  // Relative path -> its file. A later file of the same relative text takes the key; the earlier
  // one stays in files for the line texts of its symbols. Files never move (names point into them).
  std::unordered_map<std::string, std::uint32_t> file_contents;
  std::deque<File> files;
  std::uint64_t files_scanned = 0;
  bool built = false;

  CodeSymbol symbol(std::size_t i) const {
    const StoredSymbol& s = symbols[i];
    const File& f = files[s.file];
    std::size_t end = f.content.find('\n', s.line_begin);
    if (end == std::string::npos) end = f.content.size();
    else if (end > s.line_begin && f.content[end - 1] == '\r') --end;
    return CodeSymbol{f.content.substr(s.name_begin, s.name_size), kind_text(s.kind), *f.relative, s.line,
                      f.content.substr(s.line_begin, end - s.line_begin)};
  }
};

// The process-wide index.
std::mutex g_index_mutex;
std::unique_ptr<CodeIndex> g_index;

// The file's bytes, or none when it cannot be opened or read.
std::optional<std::string> read_file_bytes(const std::string& path) {
  const UniqueFd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!file) return std::nullopt;
  std::string out;
  struct stat st {};
  if (::fstat(file.get(), &st) == 0 && st.st_size > 0) out.reserve(static_cast<std::size_t>(st.st_size));
  if (read_all(file.get(), out) != 0) return std::nullopt;
  return out;
}

// The extension as std::filesystem::path names it, without its dot; "" for none.
std::string extension_of(const std::string& name) {
  const std::string ext = std::filesystem::path(name).extension().string();
  return ext.empty() ? std::string() : ext.substr(1);
}

// Appends the symbols of file (already in index.files) in line order, then table order, each with
// the group of its lower-cased name in group_of.
void scan_symbols(CodeIndex& index, std::uint32_t file, MatcherList& matchers, std::vector<NameGroup*>& group_of) {
  const std::string& content = index.files[file].content;
  std::vector<Matcher*> present;  // the expressions whose literal occurs somewhere in the file
  for (const auto& m : matchers)
    if (content.find(m->literal()) != std::string::npos) present.push_back(m.get());
  if (present.empty()) return;
  std::string_view text(content);
  std::uint32_t number = 0;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t lf = text.find('\n', start);
    std::string_view line = text.substr(start, lf == std::string_view::npos ? std::string_view::npos : lf - start);
    const std::size_t line_begin = start;
    start = lf == std::string_view::npos ? text.size() : lf + 1;
    if (!line.empty() && line.back() == '\r' && lf != std::string_view::npos) line.remove_suffix(1);
    ++number;
    for (Matcher* m : present) {
      if (line.find(m->literal()) == std::string_view::npos) continue;
      const std::optional<std::string_view> name = m->first_group(line);
      if (!name) continue;
      index.symbols.push_back(StoredSymbol{file, number, static_cast<std::uint32_t>(line_begin),
                                           static_cast<std::uint32_t>(name->data() - text.data()),
                                           static_cast<std::uint32_t>(name->size()), m->kind()});
      const std::string lower = lower_full(*name);
      auto group_at = index.symbols_by_name.find(lower);
      if (group_at == index.symbols_by_name.end())
        group_at = index.symbols_by_name.emplace(lower == *name ? *name : index.keys.keep(lower), NameGroup{}).first;
      NameGroup& group = group_at->second;
      ++group.count;
      group_of.push_back(&group);
    }
  }
}

// Lays the symbols out by name: each group's symbols side by side in by_name, in found order.
void group_by_name(CodeIndex& index, const std::vector<NameGroup*>& group_of) {
  std::uint32_t next = 0;
  for (auto& [name, group] : index.symbols_by_name) {
    group.first = next;
    next += group.count;
    group.count = 0;
  }
  index.by_name.resize(index.symbols.size());
  for (std::size_t i = 0; i < group_of.size(); ++i) {
    NameGroup& group = *group_of[i];
    index.by_name[group.first + group.count++] = static_cast<std::uint32_t>(i);
  }
}

}  // namespace

CommandResult<IndexSummary> build_code_index(const std::string& path, const std::optional<std::vector<std::string>>& file_patterns) {
  char resolved[PATH_MAX];
  if (path.find('\0') != std::string::npos)
    return CommandError{"Cannot resolve path '" + path + "': file name contained an unexpected NUL byte"};
  if (!::realpath(path.c_str(), resolved))
    return CommandError{"Cannot resolve path '" + path + "': " + workspace::os_error_text(errno)};
  const std::string canonical(resolved);
  struct stat st {};
  if (::stat(canonical.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
    return CommandError{"Path is not a directory: " + canonical};

  static const std::vector<std::string> kDefaults{"*.rs", "*.ts", "*.tsx", "*.js", "*.jsx", "*.py"};
  const std::vector<std::string>& patterns = file_patterns ? *file_patterns : kDefaults;
  std::vector<Glob> globs;
  for (const std::string& p : patterns) {
    std::string error;
    std::optional<Glob> g = Glob::compile(p, &error);
    if (!g) return CommandError{"Invalid glob pattern '" + p + "': " + error};
    globs.push_back(std::move(*g));
  }
  std::unordered_map<std::string, MatcherList> table = compile_symbol_table();

  auto index = std::make_unique<CodeIndex>();
  index->root_path = lossy_utf8(canonical);
  std::vector<NameGroup*> group_of;  // for each symbol, the group of its name
  workspace::walk_tree(
      canonical, kMaxWalkDepth,
      [&](const workspace::WalkEntry& entry) {
        if (entry.depth == 0) return true;
        if (S_ISDIR(entry.own.st_mode)) return true;
        if (!S_ISREG(entry.own.st_mode)) {
          struct stat target {};
          if (::stat(entry.path.c_str(), &target) != 0 || !S_ISREG(target.st_mode)) return true;
        }
        const bool name_ok = is_valid_utf8(entry.name);
        const std::string name = name_ok ? entry.name : std::string();
        bool wanted = false;
        for (const Glob& g : globs) {
          if (g.matches(name)) {
            wanted = true;
            break;
          }
        }
        if (!wanted) return true;
        ++index->files_scanned;
        const std::string extension = name_ok ? extension_of(name) : std::string();
        std::optional<std::string> content = read_file_bytes(entry.path);
        if (!content || !is_valid_utf8(*content)) return true;
        content->resize(first_code_points(*content, kMaxIndexedChars).size());
        if (content->capacity() > content->size() + content->size() / 8) content->shrink_to_fit();
        std::string relative = lossy_utf8(entry.relative);
        for (char& c : relative)
          if (c == '\\') c = '/';
        const auto file = static_cast<std::uint32_t>(index->files.size());
        const auto [slot, inserted] = index->file_contents.insert_or_assign(std::move(relative), file);
        const bool ascii = is_ascii(*content);
        index->files.push_back(CodeIndex::File{&slot->first, std::move(*content), ascii});
        const auto table_entry = table.find(extension);
        if (table_entry != table.end()) scan_symbols(*index, file, table_entry->second, group_of);
        return true;
      },
      [](const std::string&, int) { return true; });
  group_by_name(*index, group_of);
  std::vector<NameGroup*>().swap(group_of);
  index->symbols.shrink_to_fit();
  index->built = true;

  IndexSummary summary{index->files_scanned, index->symbols.size(), true, index->root_path};
  log::info("vyr_desktop::code_index", "Codebase indexing complete",
            {log::unum("files", summary.files_scanned), log::unum("symbols", summary.symbols_found),
             log::disp("root", summary.root_path)});
  {
    std::lock_guard<std::mutex> lock(g_index_mutex);
    g_index.swap(index);
  }
  index.reset();  // the old index is destroyed outside the lock
  ::malloc_trim(0);  // what the run read and matched with goes back to the system
  return summary;
}

CommandResult<SearchResult> search_code_index(const std::string& query, std::optional<std::uint64_t> limit) {
  const std::string q = lower_full(query);
  const std::uint64_t cap = std::max<std::uint64_t>(1, limit.value_or(kDefaultSearchLimit));
  const bool q_ascii = is_ascii(q);
  LoweredSearch lowered(q);
  std::lock_guard<std::mutex> lock(g_index_mutex);
  if (!g_index || !g_index->built) return CommandError{"Code index not yet built. Call index_codebase first."};
  const CodeIndex& index = *g_index;
  SearchResult result;
  result.query = query;
  for (const auto& [key, group] : index.symbols_by_name) {
    if (key.find(q) == std::string::npos) continue;
    result.total_matches += group.count;
    for (std::uint32_t k = 0; k < group.count && result.symbols.size() < cap; ++k)
      result.symbols.push_back(index.symbol(index.by_name[group.first + k]));
  }
  for (const auto& [relative, file] : index.file_contents) {
    const CodeIndex::File& content = index.files[file];
    if (result.matching_files.size() >= cap) break;
    bool found;
    if (content.ascii) {
      found = q_ascii && contains_ascii_folded(content.content, q);
    } else {
      found = lowered.contains(content.content);
    }
    if (found) result.matching_files.push_back(relative);
  }
  return result;
}

void to_json(nlohmann::ordered_json& j, const CodeSymbol& v) {
  j = nlohmann::ordered_json::object();
  j["name"] = v.name;
  j["kind"] = v.kind;
  j["file_path"] = v.file_path;
  j["line"] = v.line;
  j["line_text"] = v.line_text;
}

void to_json(nlohmann::ordered_json& j, const IndexSummary& v) {
  j = nlohmann::ordered_json::object();
  j["files_scanned"] = v.files_scanned;
  j["symbols_found"] = v.symbols_found;
  j["complete"] = v.complete;
  j["root_path"] = v.root_path;
}

void to_json(nlohmann::ordered_json& j, const SearchResult& v) {
  j = nlohmann::ordered_json::object();
  j["query"] = v.query;
  j["symbols"] = v.symbols;
  j["matching_files"] = v.matching_files;
  j["total_matches"] = v.total_matches;
}

}  // namespace vyr::code
