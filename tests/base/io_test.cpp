#include "base/io.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <fstream>
#include <limits>
#include <gtest/gtest.h>
#include <pthread.h>
#include <string>
#include <thread>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/syscall.h>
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

// A file in memory holding text, its offset at the start.
UniqueFd file_holding(const std::string& text) {
  UniqueFd fd(::memfd_create("read_all", MFD_CLOEXEC));
  if (!fd || !write_all(fd.get(), text) || ::lseek(fd.get(), 0, SEEK_SET) != 0) return UniqueFd();
  return fd;
}

// Several 64 KiB reads' worth, appended after what out held; the limit counts the whole of out, and
// the read that crossed it stays there.
TEST(ReadAll, AppendsTheWholeFileWithinTheLimit) {
  std::string data(200001, 'x');
  for (std::size_t i = 0; i < data.size(); i += 4093) data[i] = static_cast<char>('a' + i % 26);
  constexpr std::size_t kNone = std::numeric_limits<std::size_t>::max();
  const struct {
    const char* label;
    std::string text, before;
    std::size_t max_size;
    int answer;
  } cases[] = {
      {"whole", data, "", kNone, 0},
      {"after what out held", data, "head:", kNone, 0},
      {"exactly the limit", data, "", data.size(), 0},
      {"empty file, no room", "", "", 0, 0},
      {"one byte past", data, "", data.size() - 1, EFBIG},
      {"past with what out held", data, "ab", data.size() + 1, EFBIG},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const UniqueFd fd = file_holding(c.text);
    ASSERT_TRUE(fd.valid());
    std::string out = c.before;
    EXPECT_EQ(read_all(fd.get(), out, c.max_size), c.answer);
    if (c.answer == 0) {
      EXPECT_TRUE(out == c.before + c.text);
    } else {
      EXPECT_GT(out.size(), c.max_size);
      EXPECT_TRUE(out == (c.before + c.text).substr(0, out.size()));
    }
  }
}

// A failed read answers its errno and leaves what was read before it; a caller may read on.
TEST(ReadAll, AnErrorKeepsWhatWasRead) {
  PipeEnds p;
  ASSERT_TRUE(p.write.valid());
  ASSERT_EQ(::fcntl(p.read.get(), F_SETFL, O_NONBLOCK), 0);
  std::string out;
  ASSERT_TRUE(write_all(p.write.get(), "abc"));
  EXPECT_EQ(read_all(p.read.get(), out), EAGAIN);  // the writer is still there
  EXPECT_EQ(out, "abc");
  ASSERT_TRUE(write_all(p.write.get(), "def"));
  p.write.reset();
  EXPECT_EQ(read_all(p.read.get(), out), 0);
  EXPECT_EQ(out, "abcdef");

  const UniqueFd folder(::open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  out = "kept";
  EXPECT_EQ(read_all(folder.get(), out), EISDIR);
  EXPECT_EQ(read_all(-1, out), EBADF);
  EXPECT_EQ(out, "kept");
}

std::atomic<bool> g_signal_handled{false};
void note_signal(int) { g_signal_handled = true; }

// Whether thread tid sleeps in read(2) on fd, as /proc shows it.
bool blocked_in_read(pid_t tid, int fd) {
  std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/syscall");
  std::string line;
  std::getline(in, line);
  char expected[64];
  std::snprintf(expected, sizeof expected, "%ld 0x%x ", static_cast<long>(SYS_read), fd);
  return line.rfind(expected, 0) == 0;
}

// A signal whose handler does not restart calls interrupts the read; read_all reads on.
TEST(ReadAll, ReadsOnAfterASignal) {
  struct sigaction action {}, old {};
  action.sa_handler = note_signal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = 0;  // no SA_RESTART: the read fails with EINTR
  ASSERT_EQ(::sigaction(SIGUSR1, &action, &old), 0);
  PipeEnds p;
  ASSERT_TRUE(p.write.valid());
  std::atomic<pid_t> tid{0};
  std::atomic<bool> done{false};
  std::string out;
  int answer = -1;
  std::thread reader([&] {
    tid = ::gettid();
    answer = read_all(p.read.get(), out);
    done = true;
  });
  const auto wait_for_read = [&] {
    while (!done && (tid == 0 || !blocked_in_read(tid, p.read.get()))) std::this_thread::yield();
  };
  wait_for_read();
  g_signal_handled = false;
  ASSERT_EQ(::pthread_kill(reader.native_handle(), SIGUSR1), 0);
  while (!g_signal_handled) std::this_thread::yield();
  wait_for_read();  // back in read(2) after the handler, unless read_all gave up
  EXPECT_FALSE(done);
  ASSERT_TRUE(write_all(p.write.get(), "after"));
  p.write.reset();
  reader.join();
  EXPECT_EQ(answer, 0);
  EXPECT_EQ(out, "after");
  ::sigaction(SIGUSR1, &old, nullptr);
}

}  // namespace
}  // namespace vyr
