// One shared value behind its own mutex. The guard returned by lock() is the only way to reach the
// value; the mutex is released when the guard ends, also when the holder leaves by an exception, so a
// failed holder leaves nothing locked and nothing poisoned behind.
#pragma once

#include <memory>
#include <mutex>
#include <utility>

namespace vyr {

template <class T>
class Locked {
 public:
  // Holds the mutex for as long as it lives. Movable, not copyable; never outlive the Locked.
  class Guard {
   public:
    Guard(Guard&&) noexcept = default;
    Guard& operator=(Guard&&) noexcept = default;
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;

    T& operator*() const { return *value_; }
    T* operator->() const { return value_; }

   private:
    friend class Locked;
    Guard(std::mutex& mutex, T& value) : lock_(mutex), value_(&value) {}
    std::unique_lock<std::mutex> lock_;
    T* value_;
  };

  template <class... Args>
  explicit Locked(Args&&... args) : value_(std::forward<Args>(args)...) {}
  Locked(const Locked&) = delete;
  Locked& operator=(const Locked&) = delete;

  // Waits for the one holder to finish, then hands out the guard. Any thread may call it. A thread
  // that already holds this lock must not call it again (it would wait for itself).
  [[nodiscard]] Guard lock() { return Guard(mutex_, value_); }

  // Runs f on the value under the lock and returns what f returns; an exception from f passes
  // through after the lock is released.
  template <class F>
  decltype(auto) with(F&& f) {
    Guard guard = lock();
    return std::forward<F>(f)(*guard);
  }

 private:
  std::mutex mutex_;
  T value_;
};

// A shared part of the state: a reference-counted Locked<T>, so that a task which outlives a command
// can keep its own reference to it.
template <class T>
using Shared = std::shared_ptr<Locked<T>>;

template <class T, class... Args>
Shared<T> make_shared_locked(Args&&... args) {
  return std::make_shared<Locked<T>>(std::forward<Args>(args)...);
}

}  // namespace vyr
