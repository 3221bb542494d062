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
#include <unistd.h>
#include <unordered_map>
#ifdef __SSE2__
#include <emmintrin.h>
#endif

#include <filesystem>

#include "base/log.h"
#include "base/regex.h"
#include "base/text.h"
#include "tools/workspace/tool_text.h"
#include "tools/code/glob.h"
#include "tools/workspace/tree_walk.h"
#include "base/unicode.h"

namespace vyr::code_tools {
namespace {

// The index keeps each file's content once; a symbol is a record of places in it, and becomes a
// CodeSymbol only when a search answers it.
struct StoredSymbol {
  std::uint32_t file = 0;        // into files
  std::uint32_t line = 0;        // from 1
  std::uint32_t line_begin = 0;  // where the line starts in the file's content (it runs to LF or CR LF)
  std::uint32_t name_begin = 0;  // the name's bytes in the file's content
  std::uint32_t name_size = 0;
  std::uint8_t kind = 0;  // into kKinds
};

// The kind labels of the symbol table, each once.
constexpr std::array<const char*, 17> kKinds{"fn",       "struct",         "impl",  "trait",  "enum",      "type",
                                             "macro_rules!", "mod",      "function", "arrow_function", "class",
                                             "export",   "interface",      "type_alias", "component", "def", "import"};

std::uint8_t kind_number(const char* kind) {
  for (std::size_t i = 0; i < kKinds.size(); ++i)
    if (std::string_view(kKinds[i]) == kind) return static_cast<std::uint8_t>(i);
  std::abort();  // every kind of the table is listed
}

const char* kind_text(std::uint8_t number) { return kKinds[number]; }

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

struct PatternRow {
  const char* kind;
  const char* expression;
  const char* literal;  // text every match contains: lines without it are skipped
};

#define FN_TS "(?:export\\s+)?(?:async\\s+)?function\\s+(\\w+)"
#define ARROW_TS "(?:export\\s+)?(?:const|let|var)\\s+(\\w+)\\s*=\\s*(?:async\\s*)?\\([^)]*\\)\\s*=>"
#define CLASS_TS "(?:export\\s+)?class\\s+(\\w+)"
#define EXPORT_TS "export\\s+(?:const|let|var|function|class|interface|type|enum)\\s+(\\w+)"
#define FN_JS "(?:async\\s+)?function\\s+(\\w+)"
#define ARROW_JS "(?:const|let|var)\\s+(\\w+)\\s*=\\s*(?:async\\s*)?\\([^)]*\\)\\s*=>"
#define CLASS_JS "class\\s+(\\w+)"

struct ExtensionRows {
  const char* extension;
  std::vector<PatternRow> rows;
};

const std::vector<ExtensionRows>& symbol_patterns() {
  static const std::vector<ExtensionRows> table{
      {"rs",
       {{"fn", "^\\s*(?:pub(?:\\s*\\(\\s*(?:crate|super|self)\\s*\\))?\\s+)?fn\\s+(\\w+)", "fn"},
        {"struct", "^\\s*(?:pub\\s+)?struct\\s+(\\w+)", "struct"},
        {"impl", "^\\s*impl\\s+(?:<[^>]+>\\s*)?(\\w+)", "impl"},
        {"trait", "^\\s*(?:pub\\s+)?trait\\s+(\\w+)", "trait"},
        {"enum", "^\\s*(?:pub\\s+)?enum\\s+(\\w+)", "enum"},
        {"type", "^\\s*(?:pub\\s+)?type\\s+(\\w+)", "type"},
        {"macro_rules!", "macro_rules!\\s+(\\w+)", "macro_rules!"},
        {"mod", "^\\s*(?:pub\\s+)?mod\\s+(\\w+)", "mod"}}},
      {"ts",
       {{"function", FN_TS, "function"},
        {"arrow_function", ARROW_TS, "=>"},
        {"class", CLASS_TS, "class"},
        {"export", EXPORT_TS, "export"},
        {"interface", "(?:export\\s+)?interface\\s+(\\w+)", "interface"},
        {"type_alias", "(?:export\\s+)?type\\s+(\\w+)\\s*=", "type"}}},
      {"tsx",
       {{"function", FN_TS, "function"},
        {"arrow_function", ARROW_TS, "=>"},
        {"component", "(?:export\\s+)?(?:const|function)\\s+(\\w+)\\s*[:=]\\s*(?:React\\.)?FC", "FC"},
        {"class", CLASS_TS, "class"},
        {"export", EXPORT_TS, "export"}}},
      {"js", {{"function", FN_JS, "function"}, {"arrow_function", ARROW_JS, "=>"}, {"class", CLASS_JS, "class"}}},
      {"jsx",
       {{"function", FN_JS, "function"},
        {"arrow_function", ARROW_JS, "=>"},
        {"component", "(?:const|function)\\s+(\\w+)\\s*[:=]\\s*(?:React\\.)?FC", "FC"},
        {"class", CLASS_JS, "class"}}},
      {"py",
       {{"def", "^\\s*def\\s+(\\w+)", "def"},
        {"class", "^\\s*class\\s+(\\w+)", "class"},
        {"import", "^\\s*(?:from\\s+\\S+\\s+)?import\\s+(\\w+)", "import"}}},
  };
  return table;
}

// One expression of the table, JIT-compiled, with the text every match contains. Searched by one
// thread at a time.
class Matcher {
 public:
  Matcher(const PatternRow& row) : kind_(kind_number(row.kind)), literal_(row.literal) {
    std::string error;
    std::optional<Regex> compiled = Regex::compile(row.expression, &error,
                                                   {.jit = true, .match_limit = kPcre2DefaultMatchLimit});
    if (!compiled) std::abort();  // the table is constant: every expression compiles
    regex_ = std::move(*compiled);
  }

  std::uint8_t kind() const { return kind_; }
  const std::string& literal() const { return literal_; }

  // The first group of the leftmost match in line, when it took part.
  std::optional<std::string_view> first_group(std::string_view line) {
    if (regex_->search(line, 0, match_) != Regex::Status::Found || match_.groups.size() < 2 || !match_.groups[1])
      return std::nullopt;
    return match_.text(line, 1);
  }

 private:
  std::uint8_t kind_;
  std::string literal_;
  std::optional<Regex> regex_;
  Regex::Match match_;  // kept to reuse its storage
};

using MatcherList = std::vector<std::unique_ptr<Matcher>>;

std::unordered_map<std::string, MatcherList> compile_symbol_table() {
  std::unordered_map<std::string, MatcherList> table;
  for (const ExtensionRows& ext : symbol_patterns()) {
    MatcherList& list = table[ext.extension];
    for (const PatternRow& row : ext.rows) list.push_back(std::make_unique<Matcher>(row));
  }
  return table;
}

// The file's bytes, or none when it cannot be opened or read.
std::optional<std::string> read_file_bytes(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string out;
  struct stat st {};
  if (::fstat(fd, &st) == 0 && st.st_size > 0) out.reserve(static_cast<std::size_t>(st.st_size));
  char buf[65536];
  while (true) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      ::close(fd);
      return std::nullopt;
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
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

char fold_ascii(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; }

bool equal_folded(const char* text, std::string_view lower) {
  for (std::size_t i = 0; i < lower.size(); ++i)
    if (fold_ascii(text[i]) != lower[i]) return false;
  return true;
}

// Whether text, with A-Z read as a-z, contains lower_query (which holds no A-Z). Sixteen places at a
// time are tested on the query's first and last byte, and only those that pass are compared whole.
bool contains_ascii_folded(std::string_view text, std::string_view lower_query) {
  const std::size_t m = lower_query.size();
  if (m == 0) return true;
  if (text.size() < m) return false;
  const std::size_t starts = text.size() - m + 1;  // places where a match may begin
  const std::string_view middle = m > 2 ? lower_query.substr(1, m - 2) : std::string_view();
  std::size_t i = 0;
#ifdef __SSE2__
  const auto letter = [](char c) { return c >= 'a' && c <= 'z'; };
  const char first = lower_query.front(), last = lower_query.back();
  // A byte ORed with 0x20 equals a lower-case letter exactly when it is that letter in either case.
  const __m128i first_v = _mm_set1_epi8(first), last_v = _mm_set1_epi8(last);
  const __m128i first_fold = _mm_set1_epi8(letter(first) ? 0x20 : 0), last_fold = _mm_set1_epi8(letter(last) ? 0x20 : 0);
  for (; i + 16 <= starts; i += 16) {
    const __m128i a = _mm_or_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(text.data() + i)), first_fold);
    const __m128i b = _mm_or_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(text.data() + i + m - 1)), last_fold);
    unsigned mask = static_cast<unsigned>(_mm_movemask_epi8(_mm_and_si128(_mm_cmpeq_epi8(a, first_v), _mm_cmpeq_epi8(b, last_v))));
    while (mask != 0) {
      if (equal_folded(text.data() + i + static_cast<unsigned>(__builtin_ctz(mask)) + 1, middle)) return true;
      mask &= mask - 1;
    }
  }
#endif
  for (; i < starts; ++i)
    if (equal_folded(text.data() + i, lower_query)) return true;
  return false;
}

// The bytes at which lower-casing may be cut without changing its result: ASCII that is neither a
// letter (cased) nor case-ignorable (' . : ^ `). The one context-dependent mapping of full
// lower-casing, the final sigma, looks through case-ignorable characters to the nearest cased one
// on each side, and never past such a byte.
bool lowering_boundary(unsigned char c) {
  if (c >= 0x80) return false;
  if ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') return false;
  return c != '\'' && c != '.' && c != ':' && c != '^' && c != '`';
}

// Whether lower_full(text) contains lower_query (already lower-cased), lower-casing only the
// stretches around non-ASCII characters, between lowering boundaries: ASCII stretches are searched
// where they stand, read case-free. A match across stretches is found in the last bytes of what
// came before joined to the first bytes of what follows. No copy of the whole text is made.
class LoweredSearch {
 public:
  explicit LoweredSearch(std::string_view lower_query) : q_(lower_query), q_ascii_(is_ascii(lower_query)) {}

  bool contains(std::string_view text) {
    carry_.clear();
    std::size_t at = 0;
    while (at < text.size()) {
      std::size_t high = at;
      while (high < text.size() && static_cast<unsigned char>(text[high]) < 0x80) ++high;
      if (high == text.size()) return piece(text.substr(at), true);
      std::size_t from = high;
      while (from > at && !lowering_boundary(static_cast<unsigned char>(text[from - 1]))) --from;
      std::size_t to = high;
      while (to < text.size() && !lowering_boundary(static_cast<unsigned char>(text[to]))) ++to;
      if (from > at && piece(text.substr(at, from - at), true)) return true;
      lowered_ = lower_full(text.substr(from, to - from));
      if (piece(lowered_, false)) return true;
      at = to;
    }
    return false;
  }

 private:
  // One stretch of the lowered text: ASCII as it stands (read case-free), or already lowered.
  bool piece(std::string_view p, bool ascii) {
    const std::size_t keep = q_.empty() ? 0 : q_.size() - 1;
    if (!carry_.empty()) {
      joint_ = carry_;
      append(joint_, p.substr(0, keep), ascii);
      if (joint_.find(q_) != std::string::npos) return true;
    }
    if (ascii ? (q_ascii_ && contains_ascii_folded(p, q_)) : p.find(q_) != std::string_view::npos) return true;
    if (p.size() >= keep) {
      carry_.clear();
      append(carry_, p.substr(p.size() - keep), ascii);
    } else {
      append(carry_, p, ascii);
      if (carry_.size() > keep) carry_.erase(0, carry_.size() - keep);
    }
    return false;
  }

  static void append(std::string& out, std::string_view p, bool ascii) {
    if (!ascii) {
      out.append(p);
      return;
    }
    for (const char c : p) out.push_back(fold_ascii(c));
  }

  std::string_view q_;
  bool q_ascii_;
  std::string carry_, joint_, lowered_;
};

}  // namespace

CommandResult<IndexSummary> build_code_index(const std::string& path, const std::optional<std::vector<std::string>>& file_patterns) {
  char resolved[PATH_MAX];
  if (path.find('\0') != std::string::npos)
    return CommandError{"Cannot resolve path '" + path + "': file name contained an unexpected NUL byte"};
  if (!::realpath(path.c_str(), resolved))
    return CommandError{"Cannot resolve path '" + path + "': " + tools::os_error_text(errno)};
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
  tools::walk_tree(
      canonical, kMaxWalkDepth,
      [&](const tools::WalkEntry& entry) {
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

}  // namespace vyr::code_tools
