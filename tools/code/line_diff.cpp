#include "tools/code/line_diff.h"

#include <algorithm>
#include <cstdint>
#include <unordered_map>

#include "base/json_write.h"

namespace vyr::code_tools {
namespace {

using Id = std::uint32_t;

// Myers' middle-snake search over integer line ids, marking deleted lines of a and inserted lines
// of b. Recursion splits the problem at a point of a shortest path; the two work vectors are reused.
class Differ {
 public:
  Differ(const std::vector<Id>& a, const std::vector<Id>& b, std::vector<char>& deleted, std::vector<char>& inserted)
      : a_(a), b_(b), del_(deleted), ins_(inserted) {}

  void run(std::size_t a0, std::size_t a1, std::size_t b0, std::size_t b1) {
    while (true) {
      while (a0 < a1 && b0 < b1 && a_[a0] == b_[b0]) ++a0, ++b0;
      while (a0 < a1 && b0 < b1 && a_[a1 - 1] == b_[b1 - 1]) --a1, --b1;
      if (a0 == a1) {
        for (std::size_t j = b0; j < b1; ++j) ins_[j] = 1;
        return;
      }
      if (b0 == b1) {
        for (std::size_t i = a0; i < a1; ++i) del_[i] = 1;
        return;
      }
      const auto [x, y] = split(a0, a1, b0, b1);
      // Recurse into the smaller half, loop on the larger: the stack stays shallow.
      if ((x - a0) + (y - b0) < (a1 - x) + (b1 - y)) {
        run(a0, x, b0, y);
        a0 = x, b0 = y;
      } else {
        run(x, a1, y, b1);
        a1 = x, b1 = y;
      }
    }
  }

 private:
  // A point (x, y) on a shortest edit path through a[a0,a1) x b[b0,b1), both non-empty and
  // differing at both ends.
  std::pair<std::size_t, std::size_t> split(std::size_t a0, std::size_t a1, std::size_t b0, std::size_t b1) {
    const std::int64_t n = static_cast<std::int64_t>(a1 - a0), m = static_cast<std::int64_t>(b1 - b0);
    const std::int64_t max_d = (n + m + 1) / 2;
    const std::int64_t off = max_d + 1;
    const std::size_t len = static_cast<std::size_t>(2 * max_d + 3);
    if (vf_.size() < len) vf_.resize(len), vb_.resize(len);
    std::fill(vf_.begin(), vf_.begin() + static_cast<std::ptrdiff_t>(len), -1);
    std::fill(vb_.begin(), vb_.begin() + static_cast<std::ptrdiff_t>(len), -1);
    vf_[static_cast<std::size_t>(off + 1)] = 0;
    vb_[static_cast<std::size_t>(off + 1)] = 0;
    const std::int64_t delta = n - m;
    const bool front = (delta & 1) != 0;
    const Id* A = a_.data() + a0;
    const Id* B = b_.data() + b0;
    std::int64_t k1start = 0, k1end = 0, k2start = 0, k2end = 0;
    for (std::int64_t d = 0; d < max_d; ++d) {
      for (std::int64_t k1 = -d + k1start; k1 <= d - k1end; k1 += 2) {
        const std::size_t k1o = static_cast<std::size_t>(off + k1);
        std::int64_t x1 = (k1 == -d || (k1 != d && vf_[k1o - 1] < vf_[k1o + 1])) ? vf_[k1o + 1] : vf_[k1o - 1] + 1;
        std::int64_t y1 = x1 - k1;
        while (x1 < n && y1 < m && A[x1] == B[y1]) ++x1, ++y1;
        vf_[k1o] = x1;
        if (x1 > n) {
          k1end += 2;
        } else if (y1 > m) {
          k1start += 2;
        } else if (front) {
          const std::int64_t k2o = off + delta - k1;
          if (k2o >= 0 && k2o < static_cast<std::int64_t>(len) && vb_[static_cast<std::size_t>(k2o)] != -1) {
            if (x1 >= n - vb_[static_cast<std::size_t>(k2o)]) return {a0 + x1, b0 + y1};
          }
        }
      }
      for (std::int64_t k2 = -d + k2start; k2 <= d - k2end; k2 += 2) {
        const std::size_t k2o = static_cast<std::size_t>(off + k2);
        std::int64_t x2 = (k2 == -d || (k2 != d && vb_[k2o - 1] < vb_[k2o + 1])) ? vb_[k2o + 1] : vb_[k2o - 1] + 1;
        std::int64_t y2 = x2 - k2;
        while (x2 < n && y2 < m && A[n - x2 - 1] == B[m - y2 - 1]) ++x2, ++y2;
        vb_[k2o] = x2;
        if (x2 > n) {
          k2end += 2;
        } else if (y2 > m) {
          k2start += 2;
        } else if (!front) {
          const std::int64_t k1o = off + delta - k2;
          if (k1o >= 0 && k1o < static_cast<std::int64_t>(len) && vf_[static_cast<std::size_t>(k1o)] != -1) {
            const std::int64_t x1 = vf_[static_cast<std::size_t>(k1o)];
            const std::int64_t y1 = off + x1 - k1o;
            if (x1 >= n - x2) return {a0 + static_cast<std::size_t>(x1), b0 + static_cast<std::size_t>(y1)};
          }
        }
      }
    }
    // Unreachable for a valid problem; the trivial split still terminates.
    return {a1, b0};
  }

  const std::vector<Id>& a_;
  const std::vector<Id>& b_;
  std::vector<char>& del_;
  std::vector<char>& ins_;
  std::vector<std::int64_t> vf_, vb_;
};

bool ends_with_line_end(std::string_view line) {
  return !line.empty() && (line.back() == '\n' || line.back() == '\r');
}

std::string_view without_end(std::string_view line) {
  if (!line.empty() && line.back() == '\n') line.remove_suffix(1);
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return line;
}

// "s+1" when k = 1, "s,0" when k = 0, else "s+1,k".
std::string unified_range(std::size_t s, std::size_t k) {
  if (k == 1) return std::to_string(s + 1);
  if (k == 0) return std::to_string(s) + ",0";
  return std::to_string(s + 1) + "," + std::to_string(k);
}

struct HunkExtent {
  std::size_t old_start, old_len, new_start, new_len;
};

HunkExtent extent(const std::vector<DiffOp>& group) {
  HunkExtent e{group.front().old_start, 0, group.front().new_start, 0};
  for (const DiffOp& op : group) e.old_len += op.old_len, e.new_len += op.new_len;
  return e;
}

void append_unified_line(std::string& out, char sign, std::string_view line) {
  out += sign;
  out.append(line);
  if (!ends_with_line_end(line)) out += "\n\\ No newline at end of file\n";
}

std::string unified(const std::vector<std::vector<DiffOp>>& groups, const std::vector<std::string_view>& a,
                    const std::vector<std::string_view>& b) {
  std::string out;
  for (const auto& group : groups) {
    const HunkExtent e = extent(group);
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

std::uint64_t settle_context(std::optional<std::uint64_t> context_lines, std::size_t n, std::size_t m) {
  std::uint64_t c = std::max<std::uint64_t>(1, context_lines.value_or(3));
  return std::min<std::uint64_t>(c, static_cast<std::uint64_t>(std::max(n, m)) + 1);
}

}  // namespace

std::vector<std::string_view> split_diff_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '\n' || c == '\r') {
      if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
      lines.push_back(text.substr(start, i + 1 - start));
      start = i + 1;
    }
  }
  if (start < text.size()) lines.push_back(text.substr(start));
  return lines;
}

std::vector<DiffOp> diff_ops(const std::vector<std::string_view>& a, const std::vector<std::string_view>& b) {
  std::unordered_map<std::string_view, Id> ids;
  ids.reserve(a.size() + b.size());
  std::vector<Id> ia(a.size()), ib(b.size());
  for (std::size_t i = 0; i < a.size(); ++i) ia[i] = ids.try_emplace(a[i], static_cast<Id>(ids.size())).first->second;
  for (std::size_t j = 0; j < b.size(); ++j) ib[j] = ids.try_emplace(b[j], static_cast<Id>(ids.size())).first->second;
  // A line with no equal on the other side can take part in no common subsequence: it is deleted
  // (or inserted) outright, and the search runs over the remaining lines only. The result stays
  // minimal and two wholly different texts cost nothing.
  std::vector<std::uint8_t> in_a(ids.size(), 0), in_b(ids.size(), 0);
  for (const Id id : ia) in_a[id] = 1;
  for (const Id id : ib) in_b[id] = 1;
  std::vector<Id> fa, fb;
  std::vector<std::size_t> map_a, map_b;
  std::vector<char> del(a.size(), 0), ins(b.size(), 0);
  for (std::size_t i = 0; i < ia.size(); ++i) {
    if (in_b[ia[i]]) fa.push_back(ia[i]), map_a.push_back(i);
    else del[i] = 1;
  }
  for (std::size_t j = 0; j < ib.size(); ++j) {
    if (in_a[ib[j]]) fb.push_back(ib[j]), map_b.push_back(j);
    else ins[j] = 1;
  }
  std::vector<char> fdel(fa.size(), 0), fins(fb.size(), 0);
  Differ(fa, fb, fdel, fins).run(0, fa.size(), 0, fb.size());
  for (std::size_t i = 0; i < fa.size(); ++i) del[map_a[i]] = fdel[i];
  for (std::size_t j = 0; j < fb.size(); ++j) ins[map_b[j]] = fins[j];

  std::vector<DiffOp> ops;
  std::size_t i = 0, j = 0;
  while (i < a.size() || j < b.size()) {
    if (i < a.size() && j < b.size() && !del[i] && !ins[j]) {
      DiffOp op{DiffOp::Kind::Equal, i, 0, j, 0};
      while (i < a.size() && j < b.size() && !del[i] && !ins[j]) ++i, ++j;
      op.old_len = op.new_len = i - op.old_start;
      ops.push_back(op);
      continue;
    }
    DiffOp op{DiffOp::Kind::Replace, i, 0, j, 0};
    while ((i < a.size() && del[i]) || (j < b.size() && ins[j])) {
      while (i < a.size() && del[i]) ++i;
      while (j < b.size() && ins[j]) ++j;
    }
    op.old_len = i - op.old_start;
    op.new_len = j - op.new_start;
    op.kind = op.new_len == 0 ? DiffOp::Kind::Delete : op.old_len == 0 ? DiffOp::Kind::Insert : DiffOp::Kind::Replace;
    ops.push_back(op);
  }
  return ops;
}

std::vector<std::vector<DiffOp>> group_ops(std::vector<DiffOp> ops, std::uint64_t n) {
  std::vector<std::vector<DiffOp>> groups;
  if (ops.empty()) return groups;
  const auto is_equal = [](const DiffOp& op) { return op.kind == DiffOp::Kind::Equal; };
  if (DiffOp& first = ops.front(); is_equal(first) && first.old_len > n) {
    const std::size_t skip = first.old_len - static_cast<std::size_t>(n);
    first.old_start += skip, first.new_start += skip;
    first.old_len = first.new_len = static_cast<std::size_t>(n);
  }
  if (DiffOp& last = ops.back(); is_equal(last) && last.old_len > n) last.old_len = last.new_len = static_cast<std::size_t>(n);
  std::vector<DiffOp> current;
  for (const DiffOp& op : ops) {
    if (is_equal(op) && op.old_len > 2 * n) {
      const std::size_t keep = static_cast<std::size_t>(n);
      current.push_back(DiffOp{DiffOp::Kind::Equal, op.old_start, keep, op.new_start, keep});
      groups.push_back(std::move(current));
      current.clear();
      const std::size_t skip = op.old_len - keep;
      current.push_back(DiffOp{DiffOp::Kind::Equal, op.old_start + skip, keep, op.new_start + skip, keep});
      continue;
    }
    current.push_back(op);
  }
  if (!current.empty() && !(current.size() == 1 && is_equal(current.front()))) groups.push_back(std::move(current));
  return groups;
}

DiffResult compute_diff(std::string_view original, std::string_view modified, std::optional<std::uint64_t> context_lines) {
  const std::vector<std::string_view> a = split_diff_lines(original), b = split_diff_lines(modified);
  std::vector<DiffOp> ops = diff_ops(a, b);
  DiffResult result;
  for (const DiffOp& op : ops) {
    if (op.kind == DiffOp::Kind::Equal) {
      result.lines_unchanged += op.old_len;
    } else {
      result.lines_removed += op.old_len;
      result.lines_added += op.new_len;
    }
  }
  const auto groups = group_ops(std::move(ops), settle_context(context_lines, a.size(), b.size()));
  for (const auto& group : groups) {
    const HunkExtent e = extent(group);
    DiffHunk hunk;
    hunk.header = "@@ -" + std::to_string(e.old_start + 1) + "," + std::to_string(e.old_len) + " +" +
                  std::to_string(e.new_start + 1) + "," + std::to_string(e.new_len) + " @@";
    for (const DiffOp& op : group) {
      if (op.kind == DiffOp::Kind::Equal) {
        for (std::size_t i = 0; i < op.old_len; ++i)
          hunk.lines.push_back({"equal", std::string(without_end(a[op.old_start + i])), op.old_start + i + 1, op.new_start + i + 1});
        continue;
      }
      for (std::size_t i = 0; i < op.old_len; ++i)
        hunk.lines.push_back({"delete", std::string(without_end(a[op.old_start + i])), op.old_start + i + 1, std::nullopt});
      for (std::size_t i = 0; i < op.new_len; ++i)
        hunk.lines.push_back({"insert", std::string(without_end(b[op.new_start + i])), std::nullopt, op.new_start + i + 1});
    }
    result.hunks.push_back(std::move(hunk));
  }
  result.unified_diff = unified(groups, a, b);
  return result;
}

std::string unified_diff_text(std::string_view original, std::string_view modified, std::optional<std::uint64_t> context_lines) {
  const std::vector<std::string_view> a = split_diff_lines(original), b = split_diff_lines(modified);
  return unified(group_ops(diff_ops(a, b), settle_context(context_lines, a.size(), b.size())), a, b);
}

void to_json(nlohmann::ordered_json& j, const DiffLine& v) {
  j = nlohmann::ordered_json::object();
  j["kind"] = v.kind;
  j["content"] = v.content;
  j["old_line"] = or_null<nlohmann::ordered_json>(v.old_line);
  j["new_line"] = or_null<nlohmann::ordered_json>(v.new_line);
}

void to_json(nlohmann::ordered_json& j, const DiffHunk& v) {
  j = nlohmann::ordered_json::object();
  j["header"] = v.header;
  j["lines"] = v.lines;
}

void to_json(nlohmann::ordered_json& j, const DiffResult& v) {
  j = nlohmann::ordered_json::object();
  j["unified_diff"] = v.unified_diff;
  j["hunks"] = v.hunks;
  j["lines_added"] = v.lines_added;
  j["lines_removed"] = v.lines_removed;
  j["lines_unchanged"] = v.lines_unchanged;
}

}  // namespace vyr::code_tools
