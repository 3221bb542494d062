#include "base/io.h"

#include <cerrno>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>
#include <utility>

namespace vyr {
namespace {

bool is_open(int fd) { return ::fcntl(fd, F_GETFD) != -1; }

int open_null() { return ::open("/dev/null", O_RDONLY | O_CLOEXEC); }

TEST(UniqueFd, ClosesWhatItOwnsOnceAndNothingElse) {
  const int a = open_null(), b = open_null();
  ASSERT_GE(a, 0);
  ASSERT_GE(b, 0);
  {
    UniqueFd owner(a);
    owner.reset(a);  // taking over what it already holds keeps it open
    EXPECT_TRUE(is_open(a));
    UniqueFd moved(std::move(owner));
    EXPECT_FALSE(owner.valid());
    EXPECT_EQ(moved.get(), a);
    moved = UniqueFd(b);  // the old one closes, the new one is held
    EXPECT_FALSE(is_open(a));
    EXPECT_EQ(moved.get(), b);
  }
  EXPECT_FALSE(is_open(b));  // closed with its owner

  const int c = open_null();
  {
    UniqueFd owner(c);
    EXPECT_EQ(owner.release(), c);
    EXPECT_FALSE(owner.valid());
  }
  EXPECT_TRUE(is_open(c));  // released: the owner no longer closes it
  UniqueFd again(c);
  EXPECT_EQ(again.close(), 0);
  EXPECT_FALSE(again.valid());
  EXPECT_FALSE(is_open(c));
}

TEST(UniqueFd, NegativeMeansNoneAndCloseErrorsAreReported) {
  UniqueFd none(-5);
  EXPECT_FALSE(none.valid());
  EXPECT_EQ(none.get(), -1);
  EXPECT_EQ(none.close(), 0);
  const int fd = open_null();
  EXPECT_EQ(close_fd(fd), 0);
  EXPECT_EQ(close_fd(fd), EBADF);  // already closed
}

}  // namespace
}  // namespace vyr
