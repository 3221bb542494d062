#include "net/ws/handshake.h"

#include <algorithm>
#include <string>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_static_buffer.hpp>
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

class HandshakeCategory : public boost::system::error_category {
 public:
  const char* name() const noexcept override { return "vyr.ws.handshake"; }
  std::string message(int) const override { return "The WebSocket upgrade request was refused"; }
};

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

boost::system::error_code request_refused_error() {
  static const HandshakeCategory category;
  return {1, category};
}

ServerStream make_server_stream(tcp::socket socket, const StreamLimits& limits) {
  beast::error_code ignored;
  socket.set_option(tcp::no_delay(true), ignored);
  ServerStream stream(limits.max_frame, std::move(socket));
  stream.set_option(websocket::stream_base::timeout{
      .handshake_timeout = websocket::stream_base::none(),
      .idle_timeout = websocket::stream_base::none(),
      .keep_alive_pings = false,
  });
  stream.read_message_max(limits.max_message);
  stream.auto_fragment(false);
  return stream;
}

asio::awaitable<boost::system::error_code> accept_handshake(ServerStream& stream, RequestCheck check) {
  KeepingBuffer bytes;
  http::request_parser<http::empty_body> parser;
  const auto [read_ec, read] = co_await http::async_read(stream.next_layer(), bytes, parser, kNoThrow);
  if (read_ec == http::error::end_of_stream) co_return websocket::error::closed;
  if (read_ec) co_return read_ec;

  if (!check(parser.get())) {
    http::response<http::empty_body> refusal(http::status::forbidden, parser.get().version());
    refusal.set(http::field::connection, "close");
    refusal.prepare_payload();
    co_await http::async_write(stream.next_layer(), refusal, kNoThrow);  // its outcome changes nothing
    co_return request_refused_error();
  }
  // The stream parses the request again from the bytes handed over, answers it, and keeps what
  // followed the request for its first read.
  const auto [ec] = co_await stream.async_accept(bytes.all(), kNoThrow);
  co_return ec;
}

}  // namespace vyr::ws
