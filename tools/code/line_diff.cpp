#include "tools/code/line_diff.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <stdexcept>

#include "base/json_write.h"
#include "tools/code/unified_text.h"

namespace vyr::code {
namespace {

using Id = std::uint32_t;

// Myers' middle-snake search over integer line ids, marking deleted lines of a and inserted lines
// of b. Recursion splits the problem at a point of a shortest path; the two work vectors are reused.
// Pos holds coordinates and diagonals: 32 bits while the two sides together fit, which halves the
// vectors the search sweeps; the path found does not depend on it.
template <class Pos>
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
  // differing at both ends. The forward and the backward search advance one step d at a time and
  // meet in the middle; on each diagonal k the furthest point is the further of the two
  // neighbours' (one step right from k-1, one step down from k+1: diagonals never reached hold -1,
  // which the edges of the fan rely on), then follows the run of equal lines.
  std::pair<std::size_t, std::size_t> split(std::size_t a0, std::size_t a1, std::size_t b0, std::size_t b1) {
    // When the two lengths differ by an odd number the paths meet during a forward step, else
    // during a backward one; each case gets its own copy of the loops.
    return (((a1 - a0) - (b1 - b0)) & 1) != 0 ? search<true>(a0, a1, b0, b1) : search<false>(a0, a1, b0, b1);
  }

  template <bool front>
  std::pair<std::size_t, std::size_t> search(std::size_t a0, std::size_t a1, std::size_t b0, std::size_t b1) {
    const Pos n = static_cast<Pos>(a1 - a0), m = static_cast<Pos>(b1 - b0);
    const Pos max_d = (n + m + 1) / 2;
    // vf[k] and vb[k] for k in [-(max_d + 1), max_d + 1]. Only the diagonals the fan has reached
    // are ever read: each step marks its two new borders unreached (-1), so the vectors are never
    // cleared whole and their far ends are never touched.
    const std::size_t len = static_cast<std::size_t>(2 * max_d + 3);
    if (cap_ < len) {
      vf_.reset(new Pos[len]);
      vb_.reset(new Pos[len]);
      cap_ = len;
    }
    Pos* const vf = vf_.get() + max_d + 1;
    Pos* const vb = vb_.get() + max_d + 1;
    vf[-1] = vb[-1] = -1;
    vf[0] = vb[0] = -1;
    vf[1] = vb[1] = 0;
    const Pos delta = n - m;
    const Id* const A = a_.data() + a0;
    const Id* const B = b_.data() + b0;
    // Reversed views: RA[-1 - x] is A[n - 1 - x].
    const Id* const RA = A + n;
    const Id* const RB = B + m;
    Pos k1start = 0, k1end = 0, k2start = 0, k2end = 0;
    for (Pos d = 0; d < max_d; ++d) {
      if (d > 0) vf[-d - 1] = vf[d + 1] = vb[-d - 1] = vb[d + 1] = -1;
      for (Pos k1 = -d + k1start; k1 <= d - k1end; k1 += 2) {
        Pos x1 = std::max<Pos>(vf[k1 - 1] + 1, vf[k1 + 1]);
        Pos y1 = x1 - k1;
        if (x1 < n && y1 < m && A[x1] == B[y1]) {
          do ++x1, ++y1;
          while (x1 < n && y1 < m && A[x1] == B[y1]);
        }
        vf[k1] = x1;
        if (x1 > n) {
          k1end += 2;
        } else if (y1 > m) {
          k1start += 2;
        } else if constexpr (front) {
          const Pos k2 = delta - k1;
          if (k2 >= -d - 1 && k2 <= d + 1) {
            const Pos x2 = vb[k2];
            if (x2 != -1 && x1 >= n - x2) return {a0 + static_cast<std::size_t>(x1), b0 + static_cast<std::size_t>(y1)};
          }
        }
      }
      for (Pos k2 = -d + k2start; k2 <= d - k2end; k2 += 2) {
        Pos x2 = std::max<Pos>(vb[k2 - 1] + 1, vb[k2 + 1]);
        Pos y2 = x2 - k2;
        if (x2 < n && y2 < m && RA[-1 - x2] == RB[-1 - y2]) {
          do ++x2, ++y2;
          while (x2 < n && y2 < m && RA[-1 - x2] == RB[-1 - y2]);
        }
        vb[k2] = x2;
        if (x2 > n) {
          k2end += 2;
        } else if (y2 > m) {
          k2start += 2;
        } else if constexpr (!front) {
          const Pos k1 = delta - k2;
          if (k1 >= -d - 1 && k1 <= d + 1) {
            const Pos x1 = vf[k1];
            if (x1 != -1 && x1 >= n - x2) {
              const Pos y1 = x1 - k1;
              return {a0 + static_cast<std::size_t>(x1), b0 + static_cast<std::size_t>(y1)};
            }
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
  std::unique_ptr<Pos[]> vf_, vb_;  // left uninitialised: see split
  std::size_t cap_ = 0;
};

// Numbers the lines of both sides so that equal lines (with their ends) get equal ids: an
// open-addressing table of (hash, id) with linear probing, each id naming the first line that
// took it. Ids count up from 0 in order of first appearance.
class LineIds {
 public:
  LineIds(const std::vector<std::string_view>& a, const std::vector<std::string_view>& b) : a_(a), b_(b) {
    std::size_t cap = 1024;
    while (cap * 3 < a.size() * 5) cap *= 2;  // at most 60% full once a alone is in
    slots_.assign(cap, Slot{0, kEmpty});
    first_.reserve(a.size() + b.size());  // only the part used is ever touched
  }

  // Replaces each hash in `hashes` (of the lines from `first` on, in order: an index into a, or
  // a.size() plus an index into b) by the line's id. The slots a few lines ahead are fetched
  // early, so the table's cache misses overlap.
  void intern_all(std::vector<std::uint32_t>& hashes, Id first) {
    constexpr std::size_t kAhead = 16;
    for (std::size_t i = 0; i < hashes.size(); ++i) {
      if (i + kAhead < hashes.size()) __builtin_prefetch(&slots_[hashes[i + kAhead] & (slots_.size() - 1)]);
      hashes[i] = intern(first + static_cast<Id>(i), hashes[i]);
    }
  }

  Id size() const { return static_cast<Id>(first_.size()); }

  // A hash over 8-byte words (multiply and fold), mixed down to 32 bits: its low bits place a
  // line in the table, all of them are kept to tell lines apart before their texts are compared.
  static std::uint32_t hash(std::string_view s) {
    constexpr std::uint64_t kMul = 0x9E3779B97F4A7C15ull;
    std::uint64_t h = s.size() * kMul;
    const char* p = s.data();
    std::size_t n = s.size();
    for (; n >= 8; p += 8, n -= 8) {
      std::uint64_t w;
      std::memcpy(&w, p, 8);
      h = (h ^ w) * kMul;
      h ^= h >> 29;
    }
    if (n > 0) {
      std::uint64_t w = 0;
      std::memcpy(&w, p, n);
      h = (h ^ w) * kMul;
    }
    h ^= h >> 32;
    h *= 0xD6E8FEB86659FD93ull;
    return static_cast<std::uint32_t>(h >> 32);
  }

 private:
  Id intern(Id at, std::uint32_t h) {
    const std::string_view line = line_at(at);
    const std::size_t mask = slots_.size() - 1;
    for (std::size_t i = h & mask;; i = (i + 1) & mask) {
      Slot& s = slots_[i];
      if (s.id == kEmpty) {
        s = Slot{h, static_cast<Id>(first_.size())};
        first_.push_back(at);
        if (first_.size() * 10 > slots_.size() * 7) grow();
        return static_cast<Id>(first_.size() - 1);
      }
      if (s.hash == h && line_at(first_[s.id]) == line) return s.id;
    }
  }

  static constexpr Id kEmpty = std::numeric_limits<Id>::max();
  struct Slot {
    std::uint32_t hash;
    Id id;
  };

  std::string_view line_at(Id at) const { return at < a_.size() ? a_[at] : b_[at - a_.size()]; }

  void grow() {
    std::vector<Slot> old(slots_.size() * 2, Slot{0, kEmpty});
    old.swap(slots_);
    const std::size_t mask = slots_.size() - 1;
    for (const Slot& s : old) {
      if (s.id == kEmpty) continue;
      std::size_t i = s.hash & mask;
      while (slots_[i].id != kEmpty) i = (i + 1) & mask;
      slots_[i] = s;
    }
  }

  const std::vector<std::string_view>& a_;
  const std::vector<std::string_view>& b_;
  std::vector<Slot> slots_;
  std::vector<Id> first_;  // id -> the line that first took it
};

std::string_view without_end(std::string_view line) {
  if (!line.empty() && line.back() == '\n') line.remove_suffix(1);
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return line;
}

std::uint64_t settle_context(std::optional<std::uint64_t> context_lines, std::size_t n, std::size_t m) {
  std::uint64_t c = std::max<std::uint64_t>(1, context_lines.value_or(3));
  return std::min<std::uint64_t>(c, static_cast<std::uint64_t>(std::max(n, m)) + 1);
}

}  // namespace

std::vector<std::string_view> split_diff_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  const char* p = text.data();
  const char* const end = p + text.size();
  if (text.empty()) return lines;
  // Counted first, so the list is allocated once at its size.
  const std::size_t lf = static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
  if (std::memchr(p, '\r', text.size()) == nullptr) {
    lines.reserve(lf + 1);
    while (p < end) {
      const char* const nl = static_cast<const char*>(std::memchr(p, '\n', static_cast<std::size_t>(end - p)));
      const char* const next = nl == nullptr ? end : nl + 1;
      lines.emplace_back(p, static_cast<std::size_t>(next - p));
      p = next;
    }
    return lines;
  }
  lines.reserve(lf + static_cast<std::size_t>(std::count(text.begin(), text.end(), '\r')) + 1);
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
  if (a.size() + b.size() >= std::numeric_limits<Id>::max())
    throw std::length_error("the two texts hold too many lines to compare");
  std::vector<Id> ia, ib;
  Id distinct = 0;
  {
    LineIds ids(a, b);
    ia.reserve(a.size());
    ib.reserve(b.size());
    for (const std::string_view line : a) ia.push_back(LineIds::hash(line));
    for (const std::string_view line : b) ib.push_back(LineIds::hash(line));
    ids.intern_all(ia, 0);
    ids.intern_all(ib, static_cast<Id>(a.size()));
    distinct = ids.size();
  }
  // A line with no equal on the other side can take part in no common subsequence: it is deleted
  // (or inserted) outright, and the search runs over the remaining lines only. The result stays
  // minimal and two wholly different texts cost nothing.
  std::vector<std::uint8_t> sides(distinct, 0);  // 1: in a, 2: in b
  for (const Id id : ia) sides[id] |= 1;
  for (const Id id : ib) sides[id] |= 2;
  std::vector<char> del(a.size(), 0), ins(b.size(), 0);
  std::vector<Id> fa, fb, map_a, map_b;
  const auto keep_shared = [&sides](std::vector<Id>& ids, std::vector<char>& dropped, std::vector<Id>& kept, std::vector<Id>& map) {
    std::size_t shared = 0;
    for (const Id id : ids) shared += sides[id] == 3;
    kept.reserve(shared);
    map.reserve(shared);
    for (std::size_t i = 0; i < ids.size(); ++i) {
      if (sides[ids[i]] == 3) kept.push_back(ids[i]), map.push_back(static_cast<Id>(i));
      else dropped[i] = 1;
    }
    std::vector<Id>().swap(ids);
  };
  keep_shared(ia, del, fa, map_a);
  keep_shared(ib, ins, fb, map_b);
  std::vector<std::uint8_t>().swap(sides);
  std::vector<char> fdel(fa.size(), 0), fins(fb.size(), 0);
  if (fa.size() + fb.size() < (std::size_t{1} << 30)) Differ<std::int32_t>(fa, fb, fdel, fins).run(0, fa.size(), 0, fb.size());
  else Differ<std::int64_t>(fa, fb, fdel, fins).run(0, fa.size(), 0, fb.size());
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
    const HunkExtent e = hunk_extent(group);
    DiffHunk hunk;
    std::size_t shown = 0;
    for (const DiffOp& op : group) shown += op.kind == DiffOp::Kind::Equal ? op.old_len : op.old_len + op.new_len;
    hunk.lines.reserve(shown);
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
  result.unified_diff = unified_text(groups, a, b);
  return result;
}

std::string unified_diff_text(std::string_view original, std::string_view modified, std::optional<std::uint64_t> context_lines) {
  const std::vector<std::string_view> a = split_diff_lines(original), b = split_diff_lines(modified);
  return unified_text(group_ops(diff_ops(a, b), settle_context(context_lines, a.size(), b.size())), a, b);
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

}  // namespace vyr::code
