// Test helpers for the WebSocket server parts: a server event loop on a thread of its own with a
// listener bound on 127.0.0.1, and the blocking raw client of tests/support.
#pragma once

#include <chrono>
#include <future>
#include <string>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_future.hpp>

#include "net/ws/listener.h"
#include "tests/support/raw_client.h"

namespace vyr::ws::test {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

// The server side: `ioc` runs on a thread of its own from construction to destruction; `listener`
// is bound on 127.0.0.1 at a port the system chose.
class Loopback {
 public:
  Loopback() : listener(bind_listener(ioc, loopback_endpoint()).value()) {
    thread_ = std::thread([this] {
      auto work = asio::make_work_guard(ioc);
      ioc.run();
    });
  }
  ~Loopback() {
    ioc.stop();
    thread_.join();
  }

  // Starts `coroutine` on the loop; its result comes through the future.
  template <class T>
  std::future<T> spawn(asio::awaitable<T> coroutine) {
    return asio::co_spawn(ioc, std::move(coroutine), asio::use_future);
  }

  tcp::endpoint endpoint() const { return listener.local_endpoint(); }

  asio::io_context ioc;
  tcp::acceptor listener;

 private:
  std::thread thread_;
};

// The value of `f` once ready; fails the test (and throws) after `timeout`.
template <class T>
T await_ready(std::future<T>& f, std::chrono::milliseconds timeout = 10s) {
  if (f.wait_for(timeout) != std::future_status::ready) throw std::runtime_error("the server did not finish in time");
  return f.get();
}

using ::vyr::test::RawClient;

}  // namespace vyr::ws::test
