// The elastic worker pool that runs IPC command tasks and other blocking work.
//
// Threads are made on demand, one per task that finds no idle thread, up to max_threads; a thread
// left idle for idle_timeout ends. Beyond max_threads, tasks wait in one FIFO queue. The pool is
// never sized by the number of processors: on two cores, two slow tasks still run at the same time.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <list>
#include <memory>
#include <mutex>
#include <thread>
#include <type_traits>
#include <utility>

namespace vyr {

// A move-only callable taking no argument: what the pool runs. Holds any callable object, so a task
// may own a move-only resolver.
class Task {
 public:
  Task() = default;
  template <class F, class = std::enable_if_t<!std::is_same_v<std::decay_t<F>, Task>>>
  Task(F&& f) : impl_(std::make_unique<Impl<std::decay_t<F>>>(std::forward<F>(f))) {}

  explicit operator bool() const { return impl_ != nullptr; }
  void operator()() { impl_->run(); }

 private:
  struct Base {
    virtual ~Base() = default;
    virtual void run() = 0;
  };
  template <class F>
  struct Impl final : Base {
    explicit Impl(F&& f) : f(std::move(f)) {}
    explicit Impl(const F& f) : f(f) {}
    void run() override { f(); }
    F f;
  };
  std::unique_ptr<Base> impl_;
};

class WorkerPool {
 public:
  static constexpr std::size_t kDefaultMaxThreads = 512;
  static constexpr std::chrono::milliseconds kDefaultIdleTimeout{10'000};

  // Starts one thread at once, so that a pool that cannot run anything fails here: throws
  // std::system_error when that thread cannot be created. max_threads of 0 counts as 1.
  explicit WorkerPool(std::size_t max_threads = kDefaultMaxThreads,
                      std::chrono::milliseconds idle_timeout = kDefaultIdleTimeout);

  // Runs the tasks already queued, then joins every thread, the retired ones included: when it
  // returns, each thread's exit work (thread_local and library per-thread state) is done. Must not
  // be called from a task. The program's own pool is never destroyed (busy workers would race
  // exit-time destruction); tests destroy theirs.
  ~WorkerPool();

  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // Queues task and returns at once: an idle thread takes it, or a new thread is made for it while
  // fewer than max_threads exist, or it waits its turn in FIFO order. Never runs the task on the
  // calling thread and never blocks on other tasks. When no new thread can be made, the task stays
  // queued for the threads that exist. An exception that escapes a task is swallowed; tasks are
  // expected to handle their own. Any thread may call it, tasks included.
  void post(Task task);

  // Threads alive now (busy or idle). For tests and diagnostics.
  std::size_t thread_count() const;

 private:
  void start_thread_locked();  // may throw std::system_error
  void worker_loop(std::list<std::thread>::iterator self);

  const std::size_t max_threads_;
  const std::chrono::milliseconds idle_timeout_;
  mutable std::mutex mutex_;
  std::condition_variable work_ready_;
  std::condition_variable all_ended_;
  std::deque<Task> queue_;
  std::list<std::thread> running_;  // one entry per thread still in its loop
  std::size_t idle_ = 0;  // threads waiting for work
  // The thread that left its loop last; it joins the one that left before it, so joining it
  // joins every thread that has retired.
  std::thread retired_;
  bool stopping_ = false;
};

}  // namespace vyr
