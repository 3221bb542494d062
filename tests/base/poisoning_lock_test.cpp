/*
 * Tests for PoisoningLock, whose lock() returns a guard that tests false once the lock is
 * poisoned. A guard destroyed while an exception unwinds poisons the lock for good, yet the mutex
 * is released, so later lock() calls return at once with a false guard; an exception caught inside
 * the section, or a guard taken and released inside a catch handler, leaves it usable.
 */
#include "base/poisoning_lock.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <vector>

namespace vyr {
namespace {

TEST(PoisoningLock, AHolderLeftByAnExceptionPoisonsItForGood) {
  PoisoningLock<std::vector<int>> store;
  {
    auto guard = store.lock();
    ASSERT_TRUE(guard);
    (*guard)->push_back(1);
  }
  try {
    auto guard = store.lock();
    (*guard)->push_back(2);
    // This exception destroys the guard during unwinding, which is what poisons the store.
    throw std::runtime_error("holder failed");
  } catch (const std::runtime_error&) {
  }
  EXPECT_FALSE(store.lock());
  EXPECT_FALSE(store.lock());  // stays poisoned, and the lock itself is free

  PoisoningLock<int> hooked;
  // poison_for_test sets the poisoned state directly, without any throw.
  hooked.poison_for_test();
  EXPECT_FALSE(hooked.lock());
}

TEST(PoisoningLock, AnExceptionCaughtInsideTheSectionPoisonsNothing) {
  PoisoningLock<int> store(5);
  {
    auto guard = store.lock();
    try {
      throw std::runtime_error("handled");
    } catch (const std::runtime_error&) {
    }
  }
  try {
    throw std::runtime_error("already unwinding");
  } catch (const std::runtime_error&) {
    auto guard = store.lock();  // taken and left inside a handler, not by an exception
    EXPECT_TRUE(guard);
  }
  auto guard = store.lock();
  ASSERT_TRUE(guard);
  // One dereference of the guard, a second of the pointer-like result, reaching the stored 5.
  EXPECT_EQ(**guard, 5);
}

}  // namespace
}  // namespace vyr
