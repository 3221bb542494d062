// A real HTTP/1.1 server on 127.0.0.1 for tests and benchmarks: it records every request (method,
// path, raw query, headers in order with their raw values, body read by Content-Length) and answers
// each connection with a scripted reply written as raw bytes, so that it can stop anywhere: after a
// delay, in the middle of a status line, after a head, after a short body, or at once.
//
// One instance per test. Each connection gets the next queued reply (first in, first out), else the
// default one. Destruction (or stop()) shuts every socket, stalled ones included, and joins every
// thread, so a failing test never hangs on it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "base/io.h"

namespace vyr::test {

struct RecordedRequest {
  std::string method;
  std::string target;  // as on the request line
  std::string path;    // target up to "?"
  std::string query;   // after "?", raw; empty when there is none
  std::vector<std::pair<std::string, std::string>> headers;  // in order; value after ": " kept raw
  std::string body;

  // The first header of that name (ASCII case ignored), or nothing.
  std::optional<std::string> header(std::string_view name) const;
};

// What the server does with one connection.
class Reply {
 public:
  using Headers = std::vector<std::pair<std::string, std::string>>;

  // A whole reply with Content-Length, then the connection closes.
  static Reply full(int status, std::string body = "", Headers headers = {});
  // These bytes exactly, then close.
  static Reply raw(std::string bytes);
  // These bytes (perhaps none, perhaps half a status line), then hold the connection open.
  static Reply stall_after(std::string bytes = "");
  // A head announcing 1000 bytes of body, then hold the connection open.
  static Reply head_then_stall(int status);
  // A head announcing `declared` bytes, then `body` (shorter), then close.
  static Reply short_body_then_close(int status, std::size_t declared, std::string body);
  // A head with no length, then body bytes every few milliseconds until the peer leaves.
  static Reply endless_body(int status);
  // Close as soon as the connection is accepted, reading nothing.
  static Reply close_at_once();

  // Waits this long after reading the request, before the first byte.
  Reply& delayed(std::chrono::milliseconds delay);
  // Answers without reading the request first (for a peer that speaks something else, such as TLS).
  Reply& without_reading();

 private:
  friend class HttpServer;
  enum class End { Close, Stall, Stream };
  bool read_request_ = true;
  std::chrono::milliseconds delay_{0};
  std::string bytes_;
  End end_ = End::Close;
};

class HttpServer {
 public:
  // Binds 127.0.0.1 on a port the system picks and starts accepting. Throws std::runtime_error
  // when it cannot.
  HttpServer();
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  std::uint16_t port() const { return port_; }
  // "http://127.0.0.1:{port}" followed by path.
  std::string url(std::string_view path = "") const;

  // Queues a reply for the next connection without one.
  void push(Reply reply);
  // The reply of every connection that finds the queue empty (at first: 200 with "{}").
  void set_default(Reply reply);

  // Every request read so far, in arrival order.
  std::vector<RecordedRequest> requests() const;
  // The number of connections accepted so far.
  std::size_t connections() const;
  // Waits until n requests have been read; false after timeout.
  bool wait_for_requests(std::size_t n, std::chrono::milliseconds timeout) const;

  // Stops accepting, shuts every open connection and joins every thread. Idempotent.
  void stop();

  // A loopback port that refuses connections: bound by the system, then closed again.
  static std::uint16_t refused_port();

 private:
  void accept_loop();
  void serve(int fd, Reply reply);
  bool wait_or_stop(std::chrono::milliseconds delay);

  UniqueFd listen_fd_;
  std::uint16_t port_ = 0;
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  bool stopping_ = false;
  std::deque<Reply> queue_;
  Reply default_reply_;
  std::vector<RecordedRequest> requests_;
  std::vector<int> open_fds_;
  std::size_t accepted_ = 0;
  std::vector<std::thread> workers_;
  std::thread acceptor_;
};

}  // namespace vyr::test
