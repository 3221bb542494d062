/*
 * Formats grouped diff operations as unified-diff text over the line arrays of both sides. For
 * each group, hunk_extent takes the first op's starts and sums the lengths of all ops to build the
 * "@@" header. Equal ops then print old lines signed with a space, and other ops print their old
 * lines with '-' and then their new lines with '+'. unified_size walks the same loops first, so
 * the output string is reserved only once.
 */
#include "tools/code/unified_text.h"

namespace vyr::code {
namespace {

bool ends_with_line_end(std::string_view line) {
  return !line.empty() && (line.back() == '\n' || line.back() == '\r');
}

// "s+1" when k = 1, "s,0" when k = 0, else "s+1,k".
std::string unified_range(std::size_t s, std::size_t k) {
  // Starts are 0-based. Three lines from index 4 print "5,3", one line prints "5", and an empty
  // side prints "4,0", the 1-based line after which the change sits.
  if (k == 1) return std::to_string(s + 1);
  if (k == 0) return std::to_string(s) + ",0";
  return std::to_string(s + 1) + "," + std::to_string(k);
}

}  // namespace

HunkExtent hunk_extent(const std::vector<DiffOp>& group) {
  // front() needs a non-empty group. The lengths are summed over every op, Equal included.
  HunkExtent e{group.front().old_start, 0, group.front().new_start, 0};
  for (const DiffOp& op : group) e.old_len += op.old_len, e.new_len += op.new_len;
  return e;
}

namespace {

constexpr std::string_view kNoNewline = "\n\\ No newline at end of file\n";

void append_unified_line(std::string& out, char sign, std::string_view line) {
  out += sign;
  out.append(line);
  // A line ending in neither LF nor CR gets the marker, which starts with its own LF.
  if (!ends_with_line_end(line)) out += kNoNewline;
}

std::size_t unified_line_size(std::string_view line) {
  return 1 + line.size() + (ends_with_line_end(line) ? 0 : kNoNewline.size());
}

// The size of the unified text of the groups, so that it is allocated once.
std::size_t unified_size(const std::vector<std::vector<DiffOp>>& groups, const std::vector<std::string_view>& a,
                         const std::vector<std::string_view>& b) {
  std::size_t size = 0;
  for (const auto& group : groups) {
    // The longest header, with four 20-digit numbers, is 92 bytes, so 96 always covers it.
    size += 96;  // room for the header line
    for (const DiffOp& op : group) {
      for (std::size_t i = 0; i < op.old_len; ++i) size += unified_line_size(a[op.old_start + i]);
      // An Equal op counts only its old lines, as unified_text prints only those.
      if (op.kind != DiffOp::Kind::Equal)
        for (std::size_t i = 0; i < op.new_len; ++i) size += unified_line_size(b[op.new_start + i]);
    }
  }
  return size;
}

}  // namespace

std::string unified_text(const std::vector<std::vector<DiffOp>>& groups, const std::vector<std::string_view>& a,
                         const std::vector<std::string_view>& b) {
  std::string out;
  out.reserve(unified_size(groups, a, b));
  for (const auto& group : groups) {
    const HunkExtent e = hunk_extent(group);
    out += "@@ -" + unified_range(e.old_start, e.old_len) + " +" + unified_range(e.new_start, e.new_len) + " @@\n";
    for (const DiffOp& op : group) {
      if (op.kind == DiffOp::Kind::Equal) {
        for (std::size_t i = 0; i < op.old_len; ++i) append_unified_line(out, ' ', a[op.old_start + i]);
        continue;
      }
      for (std::size_t i = 0; i < op.old_len; ++i) append_unified_line(out, '-', a[op.old_start + i]);
      for (std::size_t i = 0; i < op.new_len; ++i) append_unified_line(out, '+', b[op.new_start + i]);
    }
  }
  return out;
}

}  // namespace vyr::code
