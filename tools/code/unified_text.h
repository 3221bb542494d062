// The unified-diff text of grouped edit runs: "@@ -s,k +s,k @@" headers, lines signed ' ', '-' and
// '+', and "\\ No newline at end of file" after a line without an end. Pure.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "tools/code/line_diff.h"

namespace vyr::code {

// The lines a hunk spans on each side, 0-based starts.
struct HunkExtent {
  std::size_t old_start, old_len, new_start, new_len;
};

// The extent of a group of ops (group_ops' output: never empty).
HunkExtent hunk_extent(const std::vector<DiffOp>& group);

// The unified text of the groups over the lines of both sides (split_diff_lines' output), allocated
// once.
std::string unified_text(const std::vector<std::vector<DiffOp>>& groups, const std::vector<std::string_view>& a,
                         const std::vector<std::string_view>& b);

}  // namespace vyr::code
