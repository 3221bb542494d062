/*
 * Compiles patterns with PCRE2 in UTF mode and runs searches on them. compile first passes the
 * pattern through rewrite_unicode_classes, which replaces \w, \d, \s, \b and their negations with
 * Unicode property forms. It then builds a Code holding the compiled pattern and a match context
 * carrying the configured limits. Code is shared through a shared_ptr, so copies of a Regex use
 * one compiled pattern; search gives each call its own match data and, when a per-byte limit is
 * set, its own copy of the context. Match results are byte offsets into the subject.
 */
#include "base/regex.h"

#include <algorithm>
#include <cstdint>
#include <memory>

// pcre2.h needs this width defined before inclusion to select the 8-bit functions, which work on
// UTF-8 bytes.
#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

namespace vyr {
namespace {

// Bare class items without brackets, so they can be spliced both into a new class and into one the
// pattern already opened.
constexpr std::string_view kWordItems = R"(\p{Alphabetic}\p{M}\p{Nd}\p{Pc}\p{Join_Control})";
// Set on every match context as the depth limit.
constexpr std::uint32_t kDepthLimit = 10'000;

std::string word_class(bool negated) {
  return std::string(negated ? "[^" : "[") + std::string(kWordItems) + "]";
}

std::string boundary(bool negated) {
  const std::string w = word_class(false);
  // A boundary has a word character on exactly one side; at the subject start the lookbehind
  // fails, so a leading word character counts as a boundary.
  if (!negated) return "(?:(?<=" + w + ")(?!" + w + ")|(?<!" + w + ")(?=" + w + "))";
  // \B is the opposite: word characters on both sides or on neither.
  return "(?:(?<=" + w + ")(?=" + w + ")|(?<!" + w + ")(?!" + w + "))";
}

}  // namespace

struct Regex::Code {
  pcre2_code* code = nullptr;
  pcre2_match_context* context = nullptr;
  std::uint32_t match_limit = 0;
  std::uint32_t match_limit_per_byte = 0;
  // pcre2's free functions return at once on null, so a Code whose context was never created still
  // frees its code.
  ~Code() {
    pcre2_match_context_free(context);
    pcre2_code_free(code);
  }
};

std::optional<std::string> rewrite_unicode_classes(std::string_view p, std::string* error) {
  std::string out;
  out.reserve(p.size() + 32);
  bool in_class = false;
  bool quoting = false;  // between \Q and \E
  for (std::size_t i = 0; i < p.size(); ++i) {
    const char c = p[i];
    // Inside \Q...\E everything is literal and copied, up to the \E that ends quoting.
    if (quoting) {
      if (c == '\\' && i + 1 < p.size() && p[i + 1] == 'E') {
        quoting = false;
        out += "\\E";
        ++i;
      } else {
        out += c;
      }
      continue;
    }
    // A backslash at the very end is not handled here; it is copied as is and left for
    // pcre2_compile to judge.
    if (c == '\\' && i + 1 < p.size()) {
      const char e = p[++i];
      switch (e) {
        case 'Q': quoting = true; out += "\\Q"; break;
        // Inside a class, \w adds the items to that class; outside, it becomes a class of its own.
        case 'w': out += in_class ? std::string(kWordItems) : word_class(false); break;
        case 'W':
          if (in_class) {
            *error = "\\W inside a character class is not supported, at offset " + std::to_string(i - 1);
            return std::nullopt;
          }
          out += word_class(true);
          break;
        case 'd': out += "\\p{Nd}"; break;
        case 'D': out += "\\P{Nd}"; break;
        case 's': out += "\\p{White_Space}"; break;
        case 'S': out += "\\P{White_Space}"; break;
        case 'b':
          if (in_class) out += "\\b";  // a backspace inside a class
          else out += boundary(false);
          break;
        case 'B': out += in_class ? "\\B" : boundary(true); break;
        // Any other escape, \[ and \] included, is copied with its backslash, so an escaped
        // bracket never opens or closes a class.
        default: out += '\\'; out += e; break;
      }
      continue;
    }
    if (!in_class && c == '[') {
      in_class = true;
      out += c;
      // A "]" right after "[" or "[^" is a literal member, not the end.
      if (i + 1 < p.size() && p[i + 1] == '^') out += p[++i];
      // Example: in []a] the first ] is a member, and the class ends at the second.
      if (i + 1 < p.size() && p[i + 1] == ']') out += p[++i];
      continue;
    }
    if (in_class && c == '[' && i + 1 < p.size() && p[i + 1] == ':') {
      // A POSIX class such as [:alpha:] is copied whole so that its closing ] does not end the
      // outer class; without a closing :] the [ is an ordinary member.
      const std::size_t close = p.find(":]", i + 2);
      if (close != std::string_view::npos) {
        out.append(p.substr(i, close + 2 - i));
        i = close + 1;
        continue;
      }
    }
    // Classes are not nested here: the first unescaped ] ends the class.
    if (in_class && c == ']') in_class = false;
    out += c;
  }
  return out;
}

std::string_view Regex::Match::text(std::string_view subject, std::size_t index) const {
  // A group index past the pattern's groups, or a group that took no part in the match, gives an
  // empty view.
  if (index >= groups.size() || !groups[index]) return {};
  return subject.substr(groups[index]->begin, groups[index]->end - groups[index]->begin);
}

Regex::Regex(std::shared_ptr<Code> code, std::string rewritten) : code_(std::move(code)), rewritten_(std::move(rewritten)) {}

std::optional<Regex> Regex::compile(std::string_view pattern, std::string* error, const RegexOptions& options) {
  std::optional<std::string> rewritten = rewrite_unicode_classes(pattern, error);
  if (!rewritten) return std::nullopt;
  pcre2_compile_context* cc = pcre2_compile_context_create(nullptr);
  if (!cc) {
    *error = "out of memory";
    return std::nullopt;
  }
  // Only LF counts as a newline, whatever default PCRE2 was built with.
  pcre2_set_newline(cc, PCRE2_NEWLINE_LF);
  int code_error = 0;
  PCRE2_SIZE offset = 0;
  // MATCH_INVALID_UTF lets subjects with ill-formed UTF-8 be searched instead of failing;
  // DOLLAR_ENDONLY makes $ match only at the very end, not before a final newline;
  // NEVER_BACKSLASH_C rejects \C, which could split a UTF-8 character.
  pcre2_code* code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(rewritten->data()), rewritten->size(),
                                   PCRE2_UTF | PCRE2_MATCH_INVALID_UTF | PCRE2_DOLLAR_ENDONLY | PCRE2_NEVER_BACKSLASH_C,
                                   &code_error, &offset, cc);
  // The compile context is read only during compilation, so it can be freed at once.
  pcre2_compile_context_free(cc);
  if (!code) {
    PCRE2_UCHAR message[256];
    pcre2_get_error_message(code_error, message, sizeof message);
    *error = std::string(reinterpret_cast<const char*>(message)) + " at offset " + std::to_string(offset);
    return std::nullopt;
  }
  auto holder = std::make_shared<Code>();
  holder->code = code;
  // A failed JIT compilation (no JIT on this machine, no memory for it) leaves the byte code, which
  // pcre2_match runs instead.
  if (options.jit) pcre2_jit_compile(code, PCRE2_JIT_COMPLETE);
  holder->context = pcre2_match_context_create(nullptr);
  // On this failure holder is destroyed, and its destructor frees the compiled code.
  if (!holder->context) {
    *error = "out of memory";
    return std::nullopt;
  }
  pcre2_set_match_limit(holder->context, options.match_limit);
  // Kept so that search can derive a per-subject limit from the base one.
  holder->match_limit = options.match_limit;
  holder->match_limit_per_byte = options.match_limit_per_byte;
  pcre2_set_depth_limit(holder->context, kDepthLimit);
  return Regex(std::move(holder), std::move(*rewritten));
}

Regex::Status Regex::search(std::string_view subject, std::size_t start, Match& out) const {
  // Cleared first so that NotFound and Failed leave no groups from an earlier search.
  out.groups.clear();
  // A start equal to the size is allowed, so an empty match at the very end can still be found.
  if (start > subject.size()) return Status::NotFound;
  using MatchData = std::unique_ptr<pcre2_match_data, decltype(&pcre2_match_data_free)>;
  // Sized from the pattern, so the ovector holds every group; it is made per call, so concurrent
  // searches on one Regex never write the same block.
  MatchData data(pcre2_match_data_create_from_pattern(code_->code, nullptr), &pcre2_match_data_free);
  if (!data) return Status::Failed;
  // A limit that grows with the subject needs a context of this search's own: the shared one is
  // read by every thread at once.
  using Context = std::unique_ptr<pcre2_match_context, decltype(&pcre2_match_context_free)>;
  Context own(nullptr, &pcre2_match_context_free);
  if (code_->match_limit_per_byte != 0) {
    own.reset(pcre2_match_context_copy(code_->context));
    if (!own) return Status::Failed;
    // Example: a base of 1,000,000 and 100 per byte on a 50,000-byte subject gives 6,000,000; the
    // sum is taken in 64 bits and clamped to UINT32_MAX.
    const std::uint64_t limit = code_->match_limit + std::uint64_t{code_->match_limit_per_byte} * subject.size();
    pcre2_set_match_limit(own.get(), static_cast<std::uint32_t>(std::min<std::uint64_t>(limit, UINT32_MAX)));
  }
  const int rc = pcre2_match(code_->code, reinterpret_cast<PCRE2_SPTR>(subject.data()), subject.size(), start, 0,
                             data.get(), own ? own.get() : code_->context);
  if (rc == PCRE2_ERROR_NOMATCH) return Status::NotFound;
  // Any other negative code, a reached match or depth limit among them, means the search could not
  // decide.
  if (rc < 0) return Status::Failed;
  const std::uint32_t count = pcre2_get_ovector_count(data.get());
  const PCRE2_SIZE* ovector = pcre2_get_ovector_pointer(data.get());
  // Groups that took no part stay empty, since resize fills with empty values and the loop skips
  // unset pairs.
  out.groups.resize(count);
  for (std::uint32_t g = 0; g < count; ++g) {
    if (ovector[2 * g] == PCRE2_UNSET) continue;
    out.groups[g] = Group{ovector[2 * g], ovector[2 * g + 1]};
  }
  return Status::Found;
}

}  // namespace vyr
