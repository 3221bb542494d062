// A blocking raw TCP client for tests of the WebSocket servers: connects to a loopback endpoint,
// sends bytes as given and reads what comes back, every read bounded by 10 s so that a failing test
// never hangs on it. Header-only; Boost.Asio.
#pragma once

#include <cerrno>
#include <string>
#include <string_view>
#include <sys/socket.h>
#include <sys/time.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>

namespace vyr::test {

class RawClient {
 public:
  // Connects at once; throws boost::system::system_error when it cannot.
  explicit RawClient(const boost::asio::ip::tcp::endpoint& server) : socket_(io_) {
    socket_.connect(server);
    const timeval limit{10, 0};
    ::setsockopt(socket_.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  }

  void send(std::string_view bytes) { boost::asio::write(socket_, boost::asio::buffer(bytes)); }
  void finish_sending() { socket_.shutdown(boost::asio::ip::tcp::socket::shutdown_send); }
  boost::asio::ip::tcp::endpoint local_endpoint() const { return socket_.local_endpoint(); }

  // Every byte until the server closes (or resets) the connection, or the read limit passes
  // (closed_by_peer() tells which).
  std::string read_to_end() {
    std::string all;
    while (read_some(all)) {
    }
    return all;
  }

  // The bytes read until they hold `end` (the read that completes it may bring more), or until the
  // server closes the connection or the read limit passes.
  std::string read_until(std::string_view end) {
    std::string all;
    while (all.find(end) == std::string::npos && read_some(all)) {
    }
    return all;
  }

  // True once a read found the end of the stream or a reset: the server closed the connection.
  bool closed_by_peer() const { return closed_by_peer_; }

 private:
  // Appends one read's bytes; false at the end of the stream, a reset or the read limit.
  bool read_some(std::string& out) {
    char chunk[4096];
    const ssize_t n = ::recv(socket_.native_handle(), chunk, sizeof chunk, 0);
    if (n == 0 || (n < 0 && errno == ECONNRESET)) closed_by_peer_ = true;
    if (n <= 0) return false;
    out.append(chunk, static_cast<std::size_t>(n));
    return true;
  }

  boost::asio::io_context io_;
  boost::asio::ip::tcp::socket socket_;
  bool closed_by_peer_ = false;
};

}  // namespace vyr::test
