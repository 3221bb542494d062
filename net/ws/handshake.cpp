#include "net/ws/handshake.h"

#include <algorithm>
#include <string>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/flat_static_buffer.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/beast/websocket.hpp>

namespace vyr::ws {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

namespace {

constexpr auto kNoThrow = asio::as_tuple(asio::use_awaitable);

// The WebSocket stream reads an upgrade request into a read buffer of this size and fails a longer
// one; reading it here within the same bound keeps that answer, and lets the bytes read go back to
// the stream whole.
constexpr std::size_t kMaxRequestBytes = 1536;

enum class HandshakeError { kRefused = 1, kOriginNotAllowed = 2, kTimedOut = 3 };

class HandshakeCategory : public boost::system::error_category {
 public:
  const char* name() const noexcept override { return "vyr.ws.handshake"; }
  std::string message(int ev) const override {
    switch (static_cast<HandshakeError>(ev)) {
      case HandshakeError::kOriginNotAllowed:
        return "origin not allowed";
      case HandshakeError::kTimedOut:
        return "handshake timed out";
      case HandshakeError::kRefused:
        break;
    }
    return "The WebSocket upgrade request was refused";
  }
};

boost::system::error_code handshake_error(HandshakeError which) {
  static const HandshakeCategory category;
  return {static_cast<int>(which), category};
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Cuts the leading `prefix` off `text` when text starts with it, ASCII case-insensitively.
bool consume_prefix_icase(std::string_view& text, std::string_view prefix) {
  if (text.size() < prefix.size() || !beast::iequals(text.substr(0, prefix.size()), prefix)) return false;
  text.remove_prefix(prefix.size());
  return true;
}

// A decimal number 0-255 without leading zeros.
bool is_octet(std::string_view part) {
  if (part.empty() || part.size() > 3 || !std::all_of(part.begin(), part.end(), is_digit)) return false;
  if (part.size() > 1 && part[0] == '0') return false;
  return std::stoi(std::string(part)) <= 255;
}

// "127.a.b.c" with every part an octet.
bool is_ipv4_loopback(std::string_view host) {
  int parts = 0;
  std::string_view first;
  for (;;) {
    const std::size_t dot = host.find('.');
    const std::string_view part = host.substr(0, dot);
    if (!is_octet(part) || ++parts > 4) return false;
    if (parts == 1) first = part;
    if (dot == std::string_view::npos) break;
    host.remove_prefix(dot + 1);
  }
  return parts == 4 && first == "127";
}

// A dynamic buffer for the HTTP reader that keeps every byte it was given: what the reader consumes
// is only skipped, so all() still holds the request followed by whatever came right behind it.
class KeepingBuffer {
 public:
  using const_buffers_type = asio::const_buffer;
  using mutable_buffers_type = asio::mutable_buffer;

  std::size_t size() const { return all_.size() - skipped_; }
  std::size_t max_size() const { return all_.max_size() - skipped_; }
  std::size_t capacity() const { return all_.capacity() - skipped_; }
  const_buffers_type data() const { return asio::buffer(all_.data() + skipped_); }
  mutable_buffers_type prepare(std::size_t n) { return all_.prepare(n); }  // never moves kept bytes
  void commit(std::size_t n) { all_.commit(n); }
  void consume(std::size_t n) { skipped_ += std::min(n, size()); }

  const_buffers_type all() const { return all_.data(); }

 private:
  beast::flat_static_buffer<kMaxRequestBytes> all_;
  std::size_t skipped_ = 0;
};

}  // namespace

boost::system::error_code request_refused_error() { return handshake_error(HandshakeError::kRefused); }

boost::system::error_code origin_not_allowed_error() { return handshake_error(HandshakeError::kOriginNotAllowed); }

boost::system::error_code handshake_timed_out_error() { return handshake_error(HandshakeError::kTimedOut); }

RequestVerdict::RequestVerdict(bool accepted) : refusal_(accepted ? boost::system::error_code() : request_refused_error()) {}

RequestVerdict::RequestVerdict(const boost::system::error_code& refusal) : refusal_(refusal) {}

bool is_loopback_origin(std::string_view origin) {
  if (!consume_prefix_icase(origin, "http://") && !consume_prefix_icase(origin, "https://")) return false;
  // The host runs to the port's colon; an IPv6 literal keeps its colons inside the brackets.
  const std::size_t host_end = origin.starts_with('[') ? origin.find(']') + 1 : origin.find(':');
  if (host_end == 0) return false;  // "[" without its "]"
  const std::string_view host = origin.substr(0, host_end);
  const std::string_view port = host_end < origin.size() ? origin.substr(host_end) : std::string_view();
  if (!port.empty() && (port.size() < 2 || port[0] != ':' || !std::all_of(port.begin() + 1, port.end(), is_digit)))
    return false;
  return beast::iequals(host, "localhost") || host == "[::1]" || is_ipv4_loopback(host);
}

RequestVerdict loopback_origins_only(const UpgradeRequest& request) {
  const auto [first, last] = request.equal_range(http::field::origin);
  for (auto it = first; it != last; ++it) {
    if (!is_loopback_origin(it->value())) return origin_not_allowed_error();
  }
  return true;
}

ServerStream make_server_stream(tcp::socket socket, const StreamLimits& limits, Teardown teardown) {
  beast::error_code ignored;
  socket.set_option(tcp::no_delay(true), ignored);
  ServerStream stream(limits.max_frame, std::move(socket));
  stream.next_layer().set_teardown_policy(teardown);
  stream.set_option(websocket::stream_base::timeout{
      .handshake_timeout = websocket::stream_base::none(),
      .idle_timeout = websocket::stream_base::none(),
      .keep_alive_pings = false,
  });
  stream.read_message_max(limits.max_message);
  stream.auto_fragment(false);
  return stream;
}

namespace {

// The handshake's steps, every read and write of them bounded by the expiry the caller set on the
// TCP stream.
asio::awaitable<boost::system::error_code> run_handshake(ServerStream& stream, RequestCheck& check) {
  KeepingBuffer bytes;
  http::request_parser<http::empty_body> parser;
  const auto [read_ec, read] = co_await http::async_read(stream.next_layer(), bytes, parser, kNoThrow);
  if (read_ec == http::error::end_of_stream) co_return websocket::error::closed;
  if (read_ec) co_return read_ec;

  if (const RequestVerdict verdict = check(parser.get()); !verdict.accepted()) {
    http::response<http::empty_body> refusal(http::status::forbidden, parser.get().version());
    refusal.set(http::field::connection, "close");
    refusal.prepare_payload();
    co_await http::async_write(stream.next_layer(), refusal, kNoThrow);  // its outcome changes nothing
    co_return verdict.refusal();
  }
  // The stream parses the request again from the bytes handed over, answers it, and keeps what
  // followed the request for its first read.
  const auto [ec] = co_await stream.async_accept(bytes.all(), kNoThrow);
  co_return ec;
}

}  // namespace

asio::awaitable<boost::system::error_code> accept_handshake(ServerStream& stream, RequestCheck check,
                                                            std::chrono::nanoseconds time_limit) {
  // The TCP stream closes the socket once the expiry passes, failing the pending step with
  // beast::error::timeout; the expiry covers every step from here until it is lifted.
  beast::tcp_stream& tcp = stream.next_layer().next_layer();
  tcp.expires_after(time_limit);
  const boost::system::error_code ec = co_await run_handshake(stream, check);
  if (ec == beast::error::timeout) co_return handshake_timed_out_error();
  tcp.expires_never();
  co_return ec;
}

}  // namespace vyr::ws
