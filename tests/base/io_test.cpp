#include "base/io.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <string>
#include <thread>
#include <sys/ioctl.h>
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

struct PipeEnds {
  UniqueFd read, write;
  PipeEnds() {
    int p[2];
    if (::pipe2(p, O_CLOEXEC) == 0) {
      read.reset(p[0]);
      write.reset(p[1]);
    }
  }
};

// A write larger than the pipe's buffer: done while a reader drains it, cut off at the deadline
// when none does (what fitted stays written), EPIPE once the reader has gone.
TEST(WriteAllUntil, WritesAllOrStopsAtTheDeadline) {
  using namespace std::chrono_literals;
  std::string data(1 << 20, 'x');
  for (std::size_t i = 0; i < data.size(); i += 4093) data[i] = static_cast<char>('a' + i % 26);
  {
    PipeEnds p;
    ASSERT_TRUE(p.write.valid());
    std::string got;
    std::thread reader([&] {
      char buf[8192];
      ssize_t n;
      while ((n = ::read(p.read.get(), buf, sizeof buf)) > 0) got.append(buf, static_cast<std::size_t>(n));
    });
    EXPECT_EQ(write_all_until(p.write.get(), data, std::chrono::steady_clock::now() + 60s), 0);
    EXPECT_TRUE(::fcntl(p.write.get(), F_GETFL) & O_NONBLOCK);
    p.write.reset();
    reader.join();
    EXPECT_TRUE(got == data);
  }
  {
    PipeEnds p;
    EXPECT_EQ(write_all_until(p.write.get(), data, std::chrono::steady_clock::now() + 50ms), ETIMEDOUT);
    int queued = 0;
    ASSERT_EQ(::ioctl(p.read.get(), FIONREAD, &queued), 0);
    EXPECT_GT(queued, 0);
    EXPECT_LT(static_cast<std::size_t>(queued), data.size());
    // A write that fits still goes through after the deadline.
    PipeEnds q;
    EXPECT_EQ(write_all_until(q.write.get(), "small", std::chrono::steady_clock::now() - 1s), 0);
  }
  {
    signal(SIGPIPE, SIG_IGN);
    PipeEnds p;
    p.read.reset();
    EXPECT_EQ(write_all_until(p.write.get(), data, std::chrono::steady_clock::now() + 60s), EPIPE);
    EXPECT_EQ(write_all_until(-1, "x", std::chrono::steady_clock::now() + 60s), EBADF);
  }
}

}  // namespace
}  // namespace vyr
