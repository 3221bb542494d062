#include "ipc/worker_pool.h"

#include <system_error>
#include <thread>
#include <utility>

namespace vyr {

WorkerPool::WorkerPool(std::size_t max_threads, std::chrono::milliseconds idle_timeout)
    : max_threads_(max_threads == 0 ? 1 : max_threads), idle_timeout_(idle_timeout) {
  std::lock_guard lock(mutex_);
  start_thread_locked();
}

WorkerPool::~WorkerPool() {
  std::unique_lock lock(mutex_);
  stopping_ = true;
  work_ready_.notify_all();
  all_ended_.wait(lock, [this] { return running_.empty(); });
  std::thread last = std::move(retired_);
  lock.unlock();
  if (last.joinable()) last.join();
}

void WorkerPool::post(Task task) {
  std::lock_guard lock(mutex_);
  queue_.push_back(std::move(task));
  if (idle_ > 0) work_ready_.notify_one();
  if (queue_.size() > idle_ && running_.size() < max_threads_) {
    try {
      start_thread_locked();
    } catch (const std::system_error&) {
      // Out of threads for now: the task waits for one of the threads that exist.
    }
  }
}

std::size_t WorkerPool::thread_count() const {
  std::lock_guard lock(mutex_);
  return running_.size();
}

void WorkerPool::start_thread_locked() {
  running_.emplace_front();
  const auto self = running_.begin();
  try {
    // The new thread waits for the lock held here before it looks at its entry.
    *self = std::thread([this, self] { worker_loop(self); });
  } catch (...) {
    running_.erase(self);
    throw;
  }
}

void WorkerPool::worker_loop(std::list<std::thread>::iterator self) {
  std::unique_lock lock(mutex_);
  for (;;) {
    if (!queue_.empty()) {
      {
        Task task = std::move(queue_.front());
        queue_.pop_front();
        lock.unlock();
        try {
          task();
        } catch (...) {
          // Tasks settle their own failures; nothing may end the worker.
        }
      }  // the task (and whatever it owns) ends outside the lock
      lock.lock();
      continue;
    }
    if (stopping_) break;
    ++idle_;
    const bool woken = work_ready_.wait_for(lock, idle_timeout_, [this] { return !queue_.empty() || stopping_; });
    --idle_;
    if (!woken) break;  // idle for too long: retire
  }
  std::thread previous = std::exchange(retired_, std::move(*self));
  running_.erase(self);
  if (running_.empty()) all_ended_.notify_all();
  lock.unlock();
  if (previous.joinable()) previous.join();
}

}  // namespace vyr
