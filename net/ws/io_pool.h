// A WebSocket server's run time: one event loop per processor the process may run on (the count its
// server gives it), each run by a thread of its own.
#pragma once

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/io_context.hpp>

namespace vyr::ws {

// A pool of io_contexts, each run by exactly one thread. A connection placed on one of them lives
// there for good, so its completions never hop between threads (a hop costs a futex wake-up on
// every message) and need no strand. The first context, main(), also carries the server's own tasks
// (the listener, a signal set).
class IoPool {
 public:
  // `threads` contexts (at least one); nothing runs until start().
  explicit IoPool(unsigned threads);
  ~IoPool();  // stops and joins if still running, then destroys the contexts and what they hold
  IoPool(const IoPool&) = delete;
  IoPool& operator=(const IoPool&) = delete;

  // Starts one thread per context; each runs until stop(), even while it has no work. Throws
  // std::system_error when a thread cannot be created (the threads already started are stopped).
  void start();

  // Stops every context and joins the threads. Work still pending (open connections) stays in the
  // contexts, undone, until they are destroyed. Call from a thread outside the pool.
  void stop();

  // The first context.
  boost::asio::io_context& main() { return *contexts_.front(); }

  // The contexts' executors in turn: where the next connection goes. Thread-safe.
  boost::asio::any_io_executor next_executor();

  std::size_t size() const { return contexts_.size(); }

 private:
  std::vector<std::unique_ptr<boost::asio::io_context>> contexts_;
  std::vector<std::thread> threads_;
  std::atomic<std::size_t> next_{0};
};

}  // namespace vyr::ws
