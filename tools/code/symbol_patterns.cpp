/*
 * Builds the per-extension symbol matchers of the code index from a constant table of regular
 * expressions. Each row holds a kind label, an expression whose first capture group is the symbol
 * name, and a literal that every match contains, so a caller can skip a line cheaply. kind_number
 * turns a row's label into its index in kKinds; Matcher stores that index and kind_text maps it
 * back. compile_symbol_table compiles every row into a new Matcher on each call, so the reusable
 * match storage of a matcher is never shared between callers.
 */
#include "tools/code/symbol_patterns.h"

#include <array>
#include <cstdlib>

namespace vyr::code {
namespace {

// The kind labels of the symbol table, each once.
constexpr std::array<const char*, 17> kKinds{"fn",       "struct",         "impl",  "trait",  "enum",      "type",
                                             "macro_rules!", "mod",      "function", "arrow_function", "class",
                                             "export",   "interface",      "type_alias", "component", "def", "import"};

// A linear search over the 17 labels; the index is the kind number, so reordering kKinds changes
// the numbers that kind_text decodes.
std::uint8_t kind_number(const char* kind) {
  for (std::size_t i = 0; i < kKinds.size(); ++i)
    if (std::string_view(kKinds[i]) == kind) return static_cast<std::uint8_t>(i);
  std::abort();  // every kind of the table is listed
}

}  // namespace

// There is no range check: only numbers below 17, as kind_number gives, may be passed.
const char* kind_text(std::uint8_t number) { return kKinds[number]; }

struct PatternRow {
  const char* kind;
  const char* expression;
  const char* literal;  // text every match contains: lines without it are skipped
};

// These pieces are shared by the ts/tsx rows and the js/jsx rows; the TS forms also accept a
// leading "export".
#define FN_TS "(?:export\\s+)?(?:async\\s+)?function\\s+(\\w+)"
#define ARROW_TS "(?:export\\s+)?(?:const|let|var)\\s+(\\w+)\\s*=\\s*(?:async\\s*)?\\([^)]*\\)\\s*=>"
#define CLASS_TS "(?:export\\s+)?class\\s+(\\w+)"
#define EXPORT_TS "export\\s+(?:const|let|var|function|class|interface|type|enum)\\s+(\\w+)"
#define FN_JS "(?:async\\s+)?function\\s+(\\w+)"
#define ARROW_JS "(?:const|let|var)\\s+(\\w+)\\s*=\\s*(?:async\\s*)?\\([^)]*\\)\\s*=>"
#define CLASS_JS "class\\s+(\\w+)"

namespace {

struct ExtensionRows {
  const char* extension;
  std::vector<PatternRow> rows;
};

// Built once on the first call and kept for the program's life. The ts, tsx, js and jsx rows have
// no "^" anchor, so they match anywhere in a line, for example after other code on the same line.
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

}  // namespace

// kind_ is initialized first, so a label missing from kKinds aborts before any expression is
// compiled.
Matcher::Matcher(const PatternRow& row) : kind_(kind_number(row.kind)), literal_(row.literal) {
  std::string error;
  // The match limit caps the backtracking work of each search; a failed compile aborts at once.
  std::optional<Regex> compiled = Regex::compile(row.expression, &error,
                                                 {.jit = true, .match_limit = kPcre2DefaultMatchLimit});
  if (!compiled) std::abort();  // the table is constant: every expression compiles
  regex_ = std::move(*compiled);
}

std::optional<std::string_view> Matcher::first_group(std::string_view line) {
  // A search that errors or hits the match limit counts as no match. For example, "pub fn
  // parse(x)" with the rs "fn" row gives "parse".
  if (regex_->search(line, 0, match_) != Regex::Status::Found || match_.groups.size() < 2 || !match_.groups[1])
    return std::nullopt;
  // The view points into line, so it stays valid only while the caller's line buffer lives.
  return match_.text(line, 1);
}

std::unordered_map<std::string, MatcherList> compile_symbol_table() {
  std::unordered_map<std::string, MatcherList> table;
  for (const ExtensionRows& ext : symbol_patterns()) {
    // operator[] creates the extension's list on first use, and later rows of the same extension
    // append to it.
    MatcherList& list = table[ext.extension];
    for (const PatternRow& row : ext.rows) list.push_back(std::make_unique<Matcher>(row));
  }
  return table;
}

}  // namespace vyr::code
