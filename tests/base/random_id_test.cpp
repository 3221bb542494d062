#include "base/random_id.h"

#include <set>
#include <string>
#include <string_view>
#include <vector>
#include <gtest/gtest.h>

namespace vyr {
namespace {

bool is_lower_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

// True when every position of the draws (all of one length) holds at least two different
// characters: a stuck byte (a zero fill after a failed read) would show as a constant column.
bool every_position_varies(const std::vector<std::string>& draws, const std::set<std::size_t>& fixed) {
  for (std::size_t i = 0; i < draws.front().size(); ++i) {
    if (fixed.count(i)) continue;
    std::set<char> seen;
    for (const std::string& d : draws) seen.insert(d[i]);
    if (seen.size() < 2) return false;
  }
  return true;
}

TEST(RandomId, PrefixThenEightLowerCaseHexDigits) {
  for (const std::string_view prefix : {"term_", "stream_", "vyr-sandbox-", ""}) {
    std::vector<std::string> tails;
    for (int i = 0; i < 64; ++i) {
      const std::string id = random_id(prefix);
      ASSERT_EQ(id.size(), prefix.size() + 8) << id;
      ASSERT_EQ(id.compare(0, prefix.size(), prefix), 0) << id;
      const std::string tail = id.substr(prefix.size());
      for (const char c : tail) ASSERT_TRUE(is_lower_hex(c)) << id;
      tails.push_back(tail);
    }
    EXPECT_EQ(std::set<std::string>(tails.begin(), tails.end()).size(), tails.size()) << prefix;
    EXPECT_TRUE(every_position_varies(tails, {})) << prefix;
  }
}

TEST(UuidV4, LowerCaseGroupsWithVersionAndVariant) {
  std::vector<std::string> draws;
  std::set<char> variants;
  for (int i = 0; i < 256; ++i) {
    const std::string id = uuid_v4();
    ASSERT_EQ(id.size(), 36u) << id;
    for (std::size_t k = 0; k < id.size(); ++k) {
      if (k == 8 || k == 13 || k == 18 || k == 23) {
        ASSERT_EQ(id[k], '-') << id;
      } else {
        ASSERT_TRUE(is_lower_hex(id[k])) << id;
      }
    }
    ASSERT_EQ(id[14], '4') << id;
    ASSERT_NE(std::string_view("89ab").find(id[19]), std::string_view::npos) << id;
    variants.insert(id[19]);
    draws.push_back(id);
  }
  EXPECT_EQ(std::set<std::string>(draws.begin(), draws.end()).size(), draws.size());
  EXPECT_EQ(variants.size(), 4u);  // the two free bits of the variant digit are random
  EXPECT_TRUE(every_position_varies(draws, {8, 13, 14, 18, 23}));
}

}  // namespace
}  // namespace vyr
