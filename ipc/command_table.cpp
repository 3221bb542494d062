/*
 * Resolves a command name to its row index in kCommands at run time. A compile-time check holds
 * every name unique and 7 to 23 bytes long; for each length a constexpr array lists the rows whose
 * names have that length. find_command switches on the name's length and scans only that length's
 * rows with fixed-size byte compares.
 */
#include "ipc/command_table.h"

#include <algorithm>
#include <cstring>

namespace vyr {
namespace {

constexpr bool names_are_unique_and_in_range() {
  for (std::size_t i = 0; i < kCommands.size(); ++i) {
    const auto n = kCommands[i].name.size();
    if (n < kShortestCommandName || n > kLongestCommandName) return false;
    for (std::size_t j = i + 1; j < kCommands.size(); ++j) {
      if (kCommands[i].name == kCommands[j].name) return false;
    }
  }
  return true;
}
// A duplicate name, or one outside 7..23 bytes, fails the build; the switch in find_command covers
// exactly that range, so such a name would otherwise never be found.
static_assert(names_are_unique_and_in_range());

template <std::size_t Len>
constexpr std::size_t count_of_length() {
  return static_cast<std::size_t>(
      std::count_if(kCommands.begin(), kCommands.end(), [](const CommandRow& r) { return r.name.size() == Len; }));
}

// The row indexes whose names are Len bytes long.
template <std::size_t Len>
constexpr auto rows_of_length() {
  // Sized at compile time by count_of_length; a length with no rows gives an empty array, and
  // match then answers kNoCommand at once.
  std::array<std::size_t, count_of_length<Len>()> rows{};
  std::size_t k = 0;
  for (std::size_t i = 0; i < kCommands.size(); ++i) {
    if (kCommands[i].name.size() == Len) rows[k++] = i;
  }
  return rows;
}

// memcmp of a constant length compiles to a few word compares.
template <std::size_t Len>
std::size_t match(const char* bytes) noexcept {
  static constexpr auto rows = rows_of_length<Len>();
  for (const std::size_t i : rows) {
    // Reads exactly Len bytes, which the switch guarantees name holds: "git_log" is 7 bytes, so it
    // is compared only against the other 7-byte names.
    if (std::memcmp(bytes, kCommands[i].name.data(), Len) == 0) return i;
  }
  return kNoCommand;
}

}  // namespace

std::size_t find_command(std::string_view name) noexcept {
  const char* p = name.data();
  switch (name.size()) {
    case 7: return match<7>(p);
    case 8: return match<8>(p);
    case 9: return match<9>(p);
    case 10: return match<10>(p);
    case 11: return match<11>(p);
    case 12: return match<12>(p);
    case 13: return match<13>(p);
    case 14: return match<14>(p);
    case 15: return match<15>(p);
    case 16: return match<16>(p);
    case 17: return match<17>(p);
    case 18: return match<18>(p);
    case 19: return match<19>(p);
    case 20: return match<20>(p);
    case 21: return match<21>(p);
    case 22: return match<22>(p);
    case 23: return match<23>(p);
    default: return kNoCommand;
  }
}

}  // namespace vyr
