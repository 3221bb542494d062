#include "tools/code/folded_search.h"

#ifdef __SSE2__
#include <emmintrin.h>
#endif

#include "base/text.h"
#include "base/unicode.h"

namespace vyr::code {
namespace {

char fold_ascii(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; }

bool equal_folded(const char* text, std::string_view lower) {
  for (std::size_t i = 0; i < lower.size(); ++i)
    if (fold_ascii(text[i]) != lower[i]) return false;
  return true;
}

}  // namespace

// Sixteen places at a time are tested on the query's first and last byte, and only those that pass
// are compared whole.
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

namespace {

// The bytes at which lower-casing may be cut without changing its result: ASCII that is neither a
// letter (cased) nor case-ignorable (' . : ^ `). The one context-dependent mapping of full
// lower-casing, the final sigma, looks through case-ignorable characters to the nearest cased one
// on each side, and never past such a byte.
bool lowering_boundary(unsigned char c) {
  if (c >= 0x80) return false;
  if ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') return false;
  return c != '\'' && c != '.' && c != ':' && c != '^' && c != '`';
}

}  // namespace

LoweredSearch::LoweredSearch(std::string_view lower_query) : q_(lower_query), q_ascii_(is_ascii(lower_query)) {}

bool LoweredSearch::contains(std::string_view text) {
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

bool LoweredSearch::piece(std::string_view p, bool ascii) {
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

void LoweredSearch::append(std::string& out, std::string_view p, bool ascii) {
  if (!ascii) {
    out.append(p);
    return;
  }
  for (const char c : p) out.push_back(fold_ascii(c));
}

}  // namespace vyr::code
