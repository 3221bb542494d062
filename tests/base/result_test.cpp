// The one result template behind Result and AppResult: which side a value lands on, and what
// error() gives back.
#include <gtest/gtest.h>

#include <string>
#include <type_traits>

#include "base/app_error.h"
#include "base/result.h"

namespace vyr {
namespace {

// A Result's failure reads as its message; an AppResult's as the whole AppError.
static_assert(std::is_same_v<decltype(Result<int>(0).error()), const std::string&>);
static_assert(std::is_same_v<decltype(AppResult<int>(0).error()), const AppError&>);

TEST(Result, ATextValueAndAFailureTextLandOnTheirOwnSides) {
  const Result<std::string> value = std::string("text");
  ASSERT_TRUE(value.ok());
  EXPECT_EQ(value.value(), "text");

  const Result<std::string> failed = Failure{"text"};
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "text");

  Result<std::string> moved = std::string(64, 'x');
  const std::string out = std::move(moved).value();
  EXPECT_EQ(out, std::string(64, 'x'));
}

TEST(Result, AnAppResultKeepsTheKindOfItsError) {
  const AppResult<int> failed = AppError::fs("gone");
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error(), AppError::fs("gone"));
  EXPECT_EQ(failed.error().text(), "FS: gone");

  const AppResult<int> value = 7;
  ASSERT_TRUE(value);
  EXPECT_EQ(value.value(), 7);
}

}  // namespace
}  // namespace vyr
