/*
 * Keeps one io_context per thread: start() gives each its own thread, stop() halts and joins them,
 * and next_executor() hands out their executors in turn.
 */
#include "net/ws/io_pool.h"

#include <boost/asio/executor_work_guard.hpp>

namespace vyr::ws {

namespace asio = boost::asio;

IoPool::IoPool(unsigned threads) {
  if (threads == 0) threads = 1;
  // The hint 1 tells each context that only one thread ever runs it.
  for (unsigned i = 0; i < threads; ++i) contexts_.push_back(std::make_unique<asio::io_context>(1));
}

IoPool::~IoPool() {
  stop();
  // Later contexts first: the first one holds the listener and the tasks that start connections.
  while (!contexts_.empty()) contexts_.pop_back();
}

void IoPool::start() {
  try {
    for (auto& context : contexts_) {
      threads_.emplace_back([&io = *context] {
        // The guard keeps run() from returning when the context has no work, so the thread lasts
        // until stop().
        auto work = asio::make_work_guard(io);
        io.run();
      });
    }
  } catch (...) {
    stop();
    throw;
  }
}

void IoPool::stop() {
  for (auto& context : contexts_) context->stop();
  for (std::thread& t : threads_) t.join();
  threads_.clear();
}

asio::any_io_executor IoPool::next_executor() {
  return contexts_[next_.fetch_add(1, std::memory_order_relaxed) % contexts_.size()]->get_executor();
}

}  // namespace vyr::ws
