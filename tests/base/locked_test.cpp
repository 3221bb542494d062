/*
 * Tests for the lock-guarded value that make_shared_locked returns: an exception thrown by a
 * with() holder still frees the lock and keeps the holder's changes, and lock() guards on many
 * threads never overlap.
 */
#include "base/locked.h"

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <thread>
#include <vector>

namespace vyr {
namespace {

TEST(Locked, AThrowingHolderReleasesTheLockAndKeepsItsChanges) {
  auto shared = make_shared_locked<std::vector<int>>();
  // with() hands the value over by reference while holding the lock; the throw passes out through
  // with() to EXPECT_THROW.
  EXPECT_THROW(shared->with([](std::vector<int>& v) {
    v.push_back(1);
    throw std::runtime_error("holder failed");
  }),
               std::runtime_error);
  // The next holder gets the value at once, with what the failed one left.
  auto guard = shared->lock();
  EXPECT_EQ(*guard, std::vector<int>{1});
}

TEST(Locked, OneHolderAtATime) {
  auto counter = make_shared_locked<long>(0);
  std::atomic<int> inside{0};
  std::atomic<bool> overlapped{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < 1000; ++i) {
        auto guard = counter->lock();
        // inside counts the threads now holding a guard; a nonzero count before this thread's
        // increment means two holders overlapped.
        if (inside.fetch_add(1) != 0) overlapped = true;
        ++*guard;
        inside.fetch_sub(1);
      }
    });
  for (auto& t : threads) t.join();
  EXPECT_FALSE(overlapped);
  // 8 threads times 1000 increments gives 8000, reached only if no increment was lost.
  EXPECT_EQ(*counter->lock(), 8000);
}

}  // namespace
}  // namespace vyr
