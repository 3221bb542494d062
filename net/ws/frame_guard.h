// A stream layer under the WebSocket stream that ends a connection whose client announces a frame
// larger than a limit. The WebSocket library bounds only whole messages; this layer reads the frame
// headers in the bytes as they arrive and fails the read before such a frame's payload is taken in.
#pragma once

#include <cstddef>
#include <cstdint>
#include <utility>

#include <boost/asio/async_result.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/compose.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/core/role.hpp>
#include <boost/beast/websocket/teardown.hpp>
#include <boost/system/error_code.hpp>

namespace vyr::ws {

// The error a read fails with once a frame over the limit has been announced.
// Its message: "The WebSocket frame exceeded the locally configured limit".
boost::system::error_code frame_too_big_error();

// Follows a client's byte stream from its first byte: skips the HTTP opening handshake up to the
// blank line that ends it, then parses every frame header (RFC 6455: 2 bytes, 2 or 8 bytes of
// extended length, 4 bytes of mask key when masked) and skips the payloads. Checks nothing but the
// announced payload length: everything else is the WebSocket stream's to judge.
class FrameHeaderScanner {
 public:
  explicit FrameHeaderScanner(std::uint64_t max_frame_payload) : max_payload_(max_frame_payload) {}

  // Takes the next n bytes of the stream. Returns how many of them may be handed on: all n, or,
  // once a header announces more than the limit, only those before that header began (0 when it
  // began in an earlier chunk). From then on exceeded() is true and feed() accepts nothing.
  std::size_t feed(const unsigned char* data, std::size_t n);

  bool exceeded() const { return phase_ == Phase::Exceeded; }

 private:
  enum class Phase { Request, Header, Payload, Exceeded };

  const std::uint64_t max_payload_;
  Phase phase_ = Phase::Request;
  int request_end_matched_ = 0;     // bytes of "\r\n\r\n" matched so far
  unsigned char header_[14] = {};   // the frame header being gathered
  std::size_t header_have_ = 0;
  std::uint64_t payload_left_ = 0;
  std::uint64_t offset_ = 0;        // bytes fed so far
  std::uint64_t header_start_ = 0;  // offset of the first byte of the current header
};

// What the WebSocket stream's closing handshake does to the socket below the guard once the Close
// frames have crossed: Forward shuts it down and closes it (the library's own behaviour); LeaveOpen
// leaves it alone, so that the socket closes only when the stream itself is destroyed.
enum class Teardown { Forward, LeaveOpen };

// The layer: reads go through a FrameHeaderScanner, writes pass unchanged. Satisfies Asio's
// AsyncReadStream and AsyncWriteStream; the WebSocket stream's teardown reaches the next layer.
// Not thread-safe: use it on the connection's strand, as the stream above it is.
template <class NextLayer>
class FrameGuard {
 public:
  using next_layer_type = NextLayer;
  using executor_type = typename NextLayer::executor_type;

  template <class... Args>
  explicit FrameGuard(std::uint64_t max_frame_payload, Args&&... args)
      : next_(std::forward<Args>(args)...), scanner_(max_frame_payload) {}

  executor_type get_executor() noexcept { return next_.get_executor(); }
  NextLayer& next_layer() noexcept { return next_; }
  Teardown teardown_policy() const noexcept { return teardown_; }
  void set_teardown_policy(Teardown policy) noexcept { teardown_ = policy; }
  const NextLayer& next_layer() const noexcept { return next_; }

  // Reads from the next layer and hands on only bytes before an oversized frame's header; the read
  // that would hand on nothing else fails with frame_too_big_error(), and so does every later one.
  template <class MutableBufferSequence, class ReadToken>
  auto async_read_some(const MutableBufferSequence& buffers, ReadToken&& token) {
    return boost::asio::async_compose<ReadToken, void(boost::system::error_code, std::size_t)>(
        ReadOp<MutableBufferSequence>{*this, buffers}, token, next_);
  }

  template <class ConstBufferSequence, class WriteToken>
  auto async_write_some(const ConstBufferSequence& buffers, WriteToken&& token) {
    return next_.async_write_some(buffers, std::forward<WriteToken>(token));
  }

 private:
  template <class Buffers>
  struct ReadOp {
    FrameGuard& guard;
    Buffers buffers;
    enum class State { Start, Failing, Reading } state = State::Start;

    template <class Self>
    void operator()(Self& self, boost::system::error_code ec = {}, std::size_t n = 0) {
      switch (state) {
        case State::Start:
          if (guard.scanner_.exceeded()) {
            state = State::Failing;  // never complete inside the initiating call
            boost::asio::post(guard.next_.get_executor(), std::move(self));
            return;
          }
          state = State::Reading;
          guard.next_.async_read_some(buffers, std::move(self));
          return;
        case State::Failing:
          self.complete(frame_too_big_error(), 0);
          return;
        case State::Reading:
          if (!ec && n > 0) {
            n = guard.scan(buffers, n);
            if (n == 0) ec = frame_too_big_error();
          }
          self.complete(ec, n);
          return;
      }
    }
  };

  template <class Buffers>
  std::size_t scan(const Buffers& buffers, std::size_t n) {
    std::size_t passed = 0;
    for (auto it = boost::asio::buffer_sequence_begin(buffers); n > 0 && it != boost::asio::buffer_sequence_end(buffers);
         ++it) {
      const boost::asio::mutable_buffer b(*it);
      const std::size_t take = b.size() < n ? b.size() : n;
      const std::size_t ok = scanner_.feed(static_cast<const unsigned char*>(b.data()), take);
      passed += ok;
      if (ok < take) break;
      n -= take;
    }
    return passed;
  }

  NextLayer next_;
  FrameHeaderScanner scanner_;
  Teardown teardown_ = Teardown::Forward;
};

// The WebSocket stream's closing handshake tears down the layer below the guard, or, under
// Teardown::LeaveOpen, completes at once with success and leaves it open.
template <class NextLayer>
void teardown(boost::beast::role_type role, FrameGuard<NextLayer>& stream, boost::system::error_code& ec) {
  if (stream.teardown_policy() == Teardown::LeaveOpen) {
    ec = {};
    return;
  }
  using boost::beast::websocket::teardown;
  teardown(role, stream.next_layer(), ec);
}

template <class NextLayer, class TeardownHandler>
void async_teardown(boost::beast::role_type role, FrameGuard<NextLayer>& stream, TeardownHandler&& handler) {
  if (stream.teardown_policy() == Teardown::LeaveOpen) {
    boost::asio::post(stream.get_executor(),
                      [h = std::forward<TeardownHandler>(handler)]() mutable { std::move(h)(boost::system::error_code()); });
    return;
  }
  using boost::beast::websocket::async_teardown;
  async_teardown(role, stream.next_layer(), std::forward<TeardownHandler>(handler));
}

}  // namespace vyr::ws
