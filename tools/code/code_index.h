// The code index: one folder tree walked, symbol definitions picked out of source files by a fixed
// table of regular expressions chosen by file extension, and the file contents kept for search. One
// index per process, in memory only, behind its own lock: a run builds without the lock and swaps
// the finished index in; a search holds the lock throughout.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "ipc/command_result.h"

namespace vyr::code {

inline constexpr std::size_t kMaxIndexedChars = 100000;
inline constexpr int kMaxWalkDepth = 50;
inline constexpr std::uint64_t kDefaultSearchLimit = 50;

struct CodeSymbol {
  std::string name;
  std::string kind;
  std::string file_path;
  std::uint64_t line = 0;
  std::string line_text;
};

struct IndexSummary {
  std::uint64_t files_scanned = 0;
  std::uint64_t symbols_found = 0;
  bool complete = true;
  std::string root_path;
};

struct SearchResult {
  std::string query;
  std::vector<CodeSymbol> symbols;
  std::vector<std::string> matching_files;
  std::uint64_t total_matches = 0;
};

// One index run over path with file_patterns (none: *.rs *.ts *.tsx *.js *.jsx *.py; an empty list
// scans nothing). On success the new index replaces the stored one; on failure ("Cannot resolve path
// '{path}': {e}", "Path is not a directory: {canonical}", "Invalid glob pattern '{p}': {e}") the
// stored index stays. Blocking; safe to call from several threads (the last swap wins).
CommandResult<IndexSummary> build_code_index(const std::string& path, const std::optional<std::vector<std::string>>& file_patterns);

// Symbols whose lower-cased name contains the lower-cased query, and files whose lower-cased content
// contains it, at most limit of each (none: 50; 0 counts as 1); total_matches counts every matching
// symbol. "Code index not yet built. Call index_codebase first." before any successful run.
CommandResult<SearchResult> search_code_index(const std::string& query, std::optional<std::uint64_t> limit);

// The JSON forms, keys in declaration order.
void to_json(nlohmann::ordered_json& j, const CodeSymbol& v);
void to_json(nlohmann::ordered_json& j, const IndexSummary& v);
void to_json(nlohmann::ordered_json& j, const SearchResult& v);

}  // namespace vyr::code
