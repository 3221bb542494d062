/*
 * Serves HTTP/1.1 on a loopback port the kernel picks, with one scripted Reply per connection. The
 * acceptor thread takes the next queued reply, or the default one, and starts a worker for the
 * connection. The worker records the request, may wait, sends the reply's bytes, and then closes,
 * stalls until stop, or streams. The queue, the recorded requests, the open sockets, the workers
 * and the stopping flag all sit under one mutex. One condition variable wakes both request waiters
 * and workers that are delaying or stalling. stop shuts down every socket so blocked calls return,
 * then joins the acceptor before the workers.
 */
#include "tests/support/http_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <stdexcept>

namespace vyr::test {

namespace {

// A head is refused past 1 MiB and a body past 256 MiB; either way the request reads as nothing.
constexpr std::size_t kMaxHead = 1 << 20;
constexpr std::size_t kMaxBody = 256u << 20;
// Caps how long an endless body streams when nobody stops the server.
constexpr auto kEndlessLimit = std::chrono::seconds(60);

std::string reason(int status) {
  switch (status) {
    case 200: return "OK";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 429: return "Too Many Requests";
    case 500: return "Internal Server Error";
    // Any other status gets the phrase "Status"; clients here read only the number.
    default: return "Status";
  }
}

std::string head(int status, const Reply::Headers& headers, std::optional<std::size_t> length) {
  std::string h = "HTTP/1.1 " + std::to_string(status) + " " + reason(status) + "\r\n";
  for (const auto& [name, value] : headers) h += name + ": " + value + "\r\n";
  // With no length, as in endless_body, the client can only read until the connection ends.
  if (length) h += "Content-Length: " + std::to_string(*length) + "\r\n";
  h += "Connection: close\r\n\r\n";
  return h;
}

bool send_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    // MSG_NOSIGNAL makes a peer that already left give an error instead of SIGPIPE, which would
    // end the test process.
    const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Reads one request from fd; nothing when the peer leaves first or it is too large.
std::optional<RecordedRequest> read_request(int fd) {
  std::string data;
  std::size_t head_end = std::string::npos;
  char buffer[65536];
  while ((head_end = data.find("\r\n\r\n")) == std::string::npos) {
    // The size is checked before each recv, so a head can grow to about kMaxHead plus one buffer
    // before it is refused.
    if (data.size() > kMaxHead) return std::nullopt;
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::nullopt;
    data.append(buffer, static_cast<std::size_t>(n));
  }
  RecordedRequest r;
  std::string_view lines(data.data(), head_end);
  const std::size_t first_end = lines.find("\r\n");
  std::string_view request_line = lines.substr(0, first_end);
  const std::size_t s1 = request_line.find(' ');
  const std::size_t s2 = request_line.find(' ', s1 == std::string_view::npos ? 0 : s1 + 1);
  if (s1 == std::string_view::npos || s2 == std::string_view::npos) return std::nullopt;
  r.method = std::string(request_line.substr(0, s1));
  r.target = std::string(request_line.substr(s1 + 1, s2 - s1 - 1));
  const std::size_t q = r.target.find('?');
  r.path = r.target.substr(0, q);
  if (q != std::string::npos) r.query = r.target.substr(q + 1);
  // The header lines start after the first CRLF. Lines without a colon are skipped.
  std::size_t at = first_end == std::string_view::npos ? lines.size() : first_end + 2;
  while (at < lines.size()) {
    std::size_t end = lines.find("\r\n", at);
    if (end == std::string_view::npos) end = lines.size();
    std::string_view line = lines.substr(at, end - at);
    const std::size_t colon = line.find(':');
    if (colon != std::string_view::npos) {
      std::string_view value = line.substr(colon + 1);
      while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
      r.headers.emplace_back(std::string(line.substr(0, colon)), std::string(value));
    }
    at = end + 2;
  }
  std::size_t length = 0;
  if (auto cl = r.header("Content-Length")) length = std::stoull(*cl);
  if (length > kMaxBody) return std::nullopt;
  // Bytes that arrived with the head, past the blank line, are the start of the body.
  r.body = data.substr(head_end + 4);
  while (r.body.size() < length) {
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::nullopt;
    r.body.append(buffer, static_cast<std::size_t>(n));
  }
  // Drops anything read past the declared length. For example, with Content-Length 5 and 8 body
  // bytes received, only the first 5 are kept.
  r.body.resize(length);
  return r;
}

}  // namespace

// Names compare case-insensitively, and with duplicate headers the first one wins.
std::optional<std::string> RecordedRequest::header(std::string_view name) const {
  for (const auto& [n, v] : headers) {
    if (n.size() == name.size() && strncasecmp(n.data(), name.data(), n.size()) == 0) return v;
  }
  return std::nullopt;
}

Reply Reply::full(int status, std::string body, Headers headers) {
  Reply r;
  r.bytes_ = head(status, headers, body.size()) + body;
  return r;
}

Reply Reply::raw(std::string bytes) {
  Reply r;
  r.bytes_ = std::move(bytes);
  return r;
}

Reply Reply::stall_after(std::string bytes) {
  Reply r;
  r.bytes_ = std::move(bytes);
  r.end_ = End::Stall;
  return r;
}

Reply Reply::head_then_stall(int status) {
  // Declares 1000 body bytes, sends none, and holds the connection until stop, so the client waits
  // on the body.
  Reply r = stall_after(head(status, {}, 1000));
  return r;
}

// The body may be shorter than the declared length. The connection then closes, and the client
// sees it end early.
Reply Reply::short_body_then_close(int status, std::size_t declared, std::string body) {
  Reply r;
  r.bytes_ = head(status, {}, declared) + body;
  return r;
}

Reply Reply::endless_body(int status) {
  Reply r;
  r.bytes_ = head(status, {}, std::nullopt);
  r.end_ = End::Stream;
  return r;
}

// With no bytes and no read, the worker closes the connection as soon as it is accepted.
Reply Reply::close_at_once() {
  Reply r;
  r.read_request_ = false;
  return r;
}

Reply& Reply::delayed(std::chrono::milliseconds delay) {
  delay_ = delay;
  return *this;
}

Reply& Reply::without_reading() {
  read_request_ = false;
  return *this;
}

HttpServer::HttpServer() {
  default_reply_ = Reply::full(200, "{}", {{"Content-Type", "application/json"}});
  listen_fd_.reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!listen_fd_) throw std::runtime_error("socket failed");
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the kernel choose; getsockname reads the choice back into addr.
  addr.sin_port = 0;
  socklen_t len = sizeof addr;
  if (::bind(listen_fd_.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listen_fd_.get(), 128) != 0 ||
      ::getsockname(listen_fd_.get(), reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    throw std::runtime_error("bind failed");
  }
  port_ = ntohs(addr.sin_port);
  // The acceptor starts last, once port_ and the listening socket are ready.
  acceptor_ = std::thread([this] { accept_loop(); });
}

HttpServer::~HttpServer() { stop(); }

std::string HttpServer::url(std::string_view path) const {
  return "http://127.0.0.1:" + std::to_string(port_) + std::string(path);
}

void HttpServer::push(Reply reply) {
  std::lock_guard lock(mutex_);
  queue_.push_back(std::move(reply));
}

void HttpServer::set_default(Reply reply) {
  std::lock_guard lock(mutex_);
  default_reply_ = std::move(reply);
}

std::vector<RecordedRequest> HttpServer::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

std::size_t HttpServer::connections() const {
  std::lock_guard lock(mutex_);
  return accepted_;
}

bool HttpServer::wait_for_requests(std::size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, timeout, [&] { return requests_.size() >= n; });
}

void HttpServer::stop() {
  {
    std::lock_guard lock(mutex_);
    // Makes a second call a no-op. The destructor calls stop even when a test already did.
    if (stopping_) return;
    stopping_ = true;
    ::shutdown(listen_fd_.get(), SHUT_RDWR);
    for (int fd : open_fds_) ::shutdown(fd, SHUT_RDWR);
  }
  changed_.notify_all();
  // The acceptor is joined before workers_ is taken, because only the acceptor adds workers.
  if (acceptor_.joinable()) acceptor_.join();
  std::vector<std::thread> workers;
  {
    std::lock_guard lock(mutex_);
    workers.swap(workers_);
  }
  for (std::thread& t : workers) t.join();
  listen_fd_.reset();
}

// Binds a socket to a kernel-picked loopback port without listening, and closes it on return,
// leaving a port number nothing here listens on.
std::uint16_t HttpServer::refused_port() {
  const UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&addr), &len);
  return ntohs(addr.sin_port);
}

void HttpServer::accept_loop() {
  for (;;) {
    const int fd = ::accept4(listen_fd_.get(), nullptr, nullptr, SOCK_CLOEXEC);
    // The lock is taken only after accept4 returns, so stop can run while accept blocks.
    std::lock_guard lock(mutex_);
    if (fd < 0) {
      if (stopping_) return;
      // Interrupted or aborted accepts are retried; any other error ends the loop.
      if (errno == EINTR || errno == ECONNABORTED) continue;
      return;
    }
    if (stopping_) {
      ::close(fd);
      return;
    }
    ++accepted_;
    // Connections use queued replies in the order they are accepted, and the default once the
    // queue is empty.
    Reply reply = default_reply_;
    if (!queue_.empty()) {
      reply = std::move(queue_.front());
      queue_.pop_front();
    }
    // Registered so that stop can shut the connection down while its worker blocks.
    open_fds_.push_back(fd);
    workers_.emplace_back([this, fd, reply = std::move(reply)] { serve(fd, reply); });
  }
}

bool HttpServer::wait_or_stop(std::chrono::milliseconds delay) {
  std::unique_lock lock(mutex_);
  // True when the whole delay passed, false when stop woke it early.
  return !changed_.wait_for(lock, delay, [&] { return stopping_; });
}

void HttpServer::serve(int fd, Reply reply) {
  const int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  bool go_on = true;
  if (reply.read_request_) {
    std::optional<RecordedRequest> request = read_request(fd);
    if (request) {
      {
        std::lock_guard lock(mutex_);
        requests_.push_back(std::move(*request));
      }
      changed_.notify_all();
    } else {
      // A request that could not be read gets no reply; the connection just closes.
      go_on = false;
    }
  }
  if (go_on && reply.delay_.count() > 0) go_on = wait_or_stop(reply.delay_);
  if (go_on) go_on = send_all(fd, reply.bytes_);
  if (go_on && reply.end_ == Reply::End::Stall) {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return stopping_; });
  } else if (go_on && reply.end_ == Reply::End::Stream) {
    const std::string chunk(1024, 'x');
    const auto until = std::chrono::steady_clock::now() + kEndlessLimit;
    // Sends 1 KiB chunks every 2 ms until the limit, a failed send, or stop.
    while (std::chrono::steady_clock::now() < until && send_all(fd, chunk) && wait_or_stop(std::chrono::milliseconds(2))) {
    }
  }
  {
    std::lock_guard lock(mutex_);
    // The fd leaves open_fds_ and is closed under the same lock, so stop never shuts down a number
    // that is already closed or reused.
    open_fds_.erase(std::remove(open_fds_.begin(), open_fds_.end(), fd), open_fds_.end());
    ::close(fd);
  }
}

}  // namespace vyr::test
