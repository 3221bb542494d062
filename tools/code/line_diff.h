// The line diff: two texts compared line by line (Myers, minimal, in linear space), answered as
// structured hunks with numbered lines and as unified-diff text. Pure and thread-safe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace vyr::code {

// One run of the edit script, with 0-based starts on both sides.
struct DiffOp {
  enum class Kind { Equal, Delete, Insert, Replace };
  Kind kind = Kind::Equal;
  std::size_t old_start = 0, old_len = 0;
  std::size_t new_start = 0, new_len = 0;
};

// The lines of text, each keeping its end: cut after every LF, CR LF and lone CR; the rest
// without an end is a line; an empty text has none.
std::vector<std::string_view> split_diff_lines(std::string_view text);

// A minimal edit script of a against b (compared with their line ends), as maximal runs: each
// non-equal block is one Delete, one Insert or one Replace (deletes before inserts). O(N+M) memory.
// Throws std::length_error when a and b together hold 2^32 - 1 lines or more.
std::vector<DiffOp> diff_ops(const std::vector<std::string_view>& a, const std::vector<std::string_view>& b);

// The ops grouped into hunks with n lines of context (n >= 1); identical texts give none.
std::vector<std::vector<DiffOp>> group_ops(std::vector<DiffOp> ops, std::uint64_t n);

struct DiffLine {
  std::string kind;  // "equal", "insert" or "delete"
  std::string content;
  std::optional<std::uint64_t> old_line, new_line;
};
struct DiffHunk {
  std::string header;
  std::vector<DiffLine> lines;
};
struct DiffResult {
  std::string unified_diff;
  std::vector<DiffHunk> hunks;
  std::uint64_t lines_added = 0, lines_removed = 0, lines_unchanged = 0;
};

// The whole comparison. context_lines absent means 3; 0 counts as 1; any value works (clamped).
DiffResult compute_diff(std::string_view original, std::string_view modified, std::optional<std::uint64_t> context_lines);

// Only the unified text (no structured hunks), for callers that need nothing else.
std::string unified_diff_text(std::string_view original, std::string_view modified, std::optional<std::uint64_t> context_lines);

// The JSON forms, keys in declaration order.
void to_json(nlohmann::ordered_json& j, const DiffLine& v);
void to_json(nlohmann::ordered_json& j, const DiffHunk& v);
void to_json(nlohmann::ordered_json& j, const DiffResult& v);

}  // namespace vyr::code
