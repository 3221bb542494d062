// One value behind a mutex that remembers a failed holder: when an exception leaves a critical
// section, the lock is marked poisoned for good and refuses every later holder. For process-wide
// stores whose half-done update must not be read as whole (Locked<T> in base/locked.h never poisons).
#pragma once

#include <exception>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <utility>

namespace vyr {

template <class T>
class PoisoningLock {
 public:
  // Holds the mutex while it lives; leaving its scope by an exception poisons the lock.
  class Guard {
   public:
    Guard(Guard&& other) noexcept
        : owner_(std::exchange(other.owner_, nullptr)), lock_(std::move(other.lock_)), exceptions_(other.exceptions_) {}
    Guard& operator=(Guard&&) = delete;
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
    ~Guard() {
      // Runs before lock_ is released, so no other holder sees the value first.
      if (owner_ && std::uncaught_exceptions() > exceptions_) owner_->poisoned_ = true;
    }

    T& operator*() const { return owner_->value_; }
    T* operator->() const { return &owner_->value_; }

   private:
    friend class PoisoningLock;
    explicit Guard(PoisoningLock& owner)
        : owner_(&owner), lock_(owner.mutex_), exceptions_(std::uncaught_exceptions()) {}
    PoisoningLock* owner_;
    std::unique_lock<std::mutex> lock_;
    int exceptions_;
  };

  template <class... Args>
  explicit PoisoningLock(Args&&... args) : value_(std::forward<Args>(args)...) {}
  PoisoningLock(const PoisoningLock&) = delete;
  PoisoningLock& operator=(const PoisoningLock&) = delete;

  // Waits for the one holder, then hands out the guard; nothing when the lock is poisoned. Any
  // thread; a thread that holds the lock must not call it again (it would wait for itself).
  [[nodiscard]] std::optional<Guard> lock() {
    Guard guard(*this);
    if (poisoned_) return std::nullopt;
    return std::optional<Guard>(std::move(guard));
  }

  // For tests of a store's poisoned answers: takes the lock and leaves it by an exception (caught
  // here), which poisons it for good.
  void poison_for_test() {
    try {
      Guard guard(*this);
      throw std::runtime_error("injected failure under the lock");
    } catch (const std::runtime_error&) {
    }
  }

 private:
  std::mutex mutex_;
  bool poisoned_ = false;  // read and written under mutex_
  T value_;
};

}  // namespace vyr
