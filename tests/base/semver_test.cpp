// Semantic versions: what parses, and which version is above which.
#include <gtest/gtest.h>

#include <compare>
#include <optional>
#include <string_view>
#include <utility>

#include "base/semver.h"

namespace vyr {
namespace {

// Each case pairs a text with its expected parse, and nullopt means refused: a missing patch
// number, a leading zero, an empty pre-release, an empty identifier between dots, or a part that
// is not a number. The whole optional is compared, so a wrong accept and a wrong reject both fail.
TEST(SemVer, Parse) {
  const std::pair<std::string_view, std::optional<SemVer>> cases[] = {
      {"3.0.0", SemVer{3, 0, 0}},
      {"1.2.3-rc.1+b5", SemVer{1, 2, 3, "rc.1", "b5"}},
      {"3.0", std::nullopt},
      {"03.0.0", std::nullopt},
      {"3.0.0-", std::nullopt},
      {"3.0.0-a..b", std::nullopt},
      {"3.0.x", std::nullopt},
      {"banana", std::nullopt},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(parse_semver(text), expected) << text;
}

TEST(SemVer, PrecedenceFollowsTheChainAndIgnoresTheBuild) {
  // Each strictly below the next.
  const std::string_view chain[] = {"1.0.0-alpha", "1.0.0-alpha.1", "1.0.0-alpha.beta", "1.0.0-beta",
                                    "1.0.0-beta.2", "1.0.0-beta.11", "1.0.0-rc.1",      "1.0.0",
                                    "1.0.1",        "1.2.0",         "2.9.0",           "3.0.0-rc.1",
                                    "3.0.0",        "3.0.1",         "3.1.0",           "10.0.0"};
  // Only neighbouring pairs are compared, so the sixteen versions give fifteen less/greater
  // checks, and the chain must stay sorted strictly upward for the test to hold.
  for (std::size_t i = 0; i + 1 < std::size(chain); ++i) {
    const SemVer lower = *parse_semver(chain[i]);
    const SemVer upper = *parse_semver(chain[i + 1]);
    EXPECT_EQ(semver_precedence(lower, upper), std::strong_ordering::less) << chain[i] << " < " << chain[i + 1];
    EXPECT_EQ(semver_precedence(upper, lower), std::strong_ordering::greater) << chain[i + 1] << " > " << chain[i];
    // This equality check is made once for each version except the last one in the chain.
    EXPECT_EQ(semver_precedence(lower, lower), std::strong_ordering::equal) << chain[i];
  }
  // The text after '+' is build metadata and must not affect the order, so "1.0.0+a" and "1.0.0+b"
  // tie.
  EXPECT_EQ(semver_precedence(*parse_semver("1.0.0+a"), *parse_semver("1.0.0+b")), std::strong_ordering::equal);
  // The 23-digit identifier is past the 20-digit range of a 64-bit integer, yet it must still rank
  // above 100 as a number.
  EXPECT_EQ(semver_precedence(*parse_semver("1.0.0-99999999999999999999999"), *parse_semver("1.0.0-100")),
            std::strong_ordering::greater);
}

}  // namespace
}  // namespace vyr
