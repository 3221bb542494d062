// Test helpers for the WebSocket server parts: a server event loop on a thread of its own with a
// listener bound on 127.0.0.1, and a blocking raw client with a bounded wait.
#pragma once

#include <chrono>
#include <future>
#include <string>
#include <string_view>
#include <sys/socket.h>
#include <sys/time.h>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>

#include "net/ws/listener.h"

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

// A raw TCP client: connected blocking socket whose reads give up after 10 s.
class RawClient {
 public:
  explicit RawClient(const tcp::endpoint& server) : socket_(io_) {
    socket_.connect(server);
    const timeval limit{10, 0};
    ::setsockopt(socket_.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  }

  void send(std::string_view bytes) { asio::write(socket_, asio::buffer(bytes)); }
  void finish_sending() { socket_.shutdown(tcp::socket::shutdown_send); }
  tcp::endpoint local_endpoint() const { return socket_.local_endpoint(); }

  // Every byte until the server closes (or resets) the connection, or the read limit passes.
  std::string read_to_end() {
    std::string all;
    char chunk[4096];
    for (;;) {
      const ssize_t n = ::recv(socket_.native_handle(), chunk, sizeof chunk, 0);
      if (n <= 0) return all;
      all.append(chunk, static_cast<std::size_t>(n));
    }
  }

 private:
  asio::io_context io_;
  tcp::socket socket_;
};

}  // namespace vyr::ws::test
