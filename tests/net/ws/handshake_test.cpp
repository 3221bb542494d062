// The server stream and its opening handshake, against real loopback clients: the handshake answers
// every request exactly as the WebSocket library's own accept does, keeps bytes sent right behind the
// request, lets the server's check refuse a request (the loopback-origin check among them), and the
// stream enforces its limits.
#include "net/ws/handshake.h"

#include <gtest/gtest.h>
#include <optional>
#include <utility>
#include <string>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/stream_traits.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/websocket.hpp>

#include "tests/net/ws/loopback.h"

namespace vyr::ws {
namespace {

using namespace test;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace http = beast::http;
// Awaiting with this token yields the error code as the first tuple element instead of throwing,
// so a failed accept or read is stored in Served and the coroutine still reaches co_return with
// what it saw.
constexpr auto kNoThrow = asio::as_tuple(asio::use_awaitable);
// EnforcesItsLimitsOnWhatItReads probes both edges of these limits. A 40-byte frame passes and a
// 41-byte frame fails with frame_too_big_error. Frames of 40+40+20=100 bytes make one message that
// passes, while 40+40+21=101 fails with message_too_big.
constexpr StreamLimits kLimits{.max_message = 100, .max_frame = 40};

// The head stops before its closing blank line, so tests can append Origin, padding or
// Content-Length headers and end the head themselves; kRequest is the same head closed with a bare
// CRLF.
const std::string kUpgrade =
    "GET /x?y=1 HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
    "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n";
const std::string kRequest = kUpgrade + "\r\n";

// One client frame, masked, FIN set.
std::string client_frame(unsigned char opcode, const std::string& payload) {
  // 0x80 is FIN and the low bits carry the opcode, so text opcode 0x1 gives 0x81. The limits test
  // clears the top bit again for every frame but the last.
  std::string out(1, static_cast<char>(0x80 | opcode));
  // 0x80 here is the mask bit, ORed with the 7-bit length form. For example, 40 bytes of 'a' give
  // 0x80|0x28 = 0xA8.
  out += static_cast<char>(0x80 | payload.size());  // payloads here stay under 126 bytes
  const char key[4] = {1, 2, 3, 4};
  out.append(key, 4);
  // A client frame must be masked, so byte i is XORed with key[i % 4]. For example, 'h' (0x68)
  // becomes 0x69, and the server must undo this to read the text.
  for (std::size_t i = 0; i < payload.size(); ++i) out += static_cast<char>(payload[i] ^ key[i % 4]);
  return out;
}

// Records what one server coroutine saw. A default error code means success, so handshake stays
// "no error" when accepted, and read and message stay empty when no read was asked for.
struct Served {
  boost::system::error_code handshake;
  boost::system::error_code read;    // of the first message, when one was read
  std::string message;
};

// Takes one client, runs accept_handshake with `check` and, once open, reads one message when
// asked to; the connection closes with the stream.
asio::awaitable<Served> serve_one(tcp::acceptor& listener, RequestCheck check, bool read_message) {
  auto socket = co_await listener.async_accept(asio::use_awaitable);
  // The stream gets kLimits before the handshake, so the limits also hold for frames that arrived
  // together with the request.
  ServerStream stream = make_server_stream(std::move(socket), kLimits);
  Served served;
  // Only a successful handshake (a false error code) goes on to the read; a refused or failed one
  // returns at once.
  served.handshake = co_await accept_handshake(stream, std::move(check));
  if (!served.handshake && read_message) {
    beast::flat_buffer buffer;
    const auto [ec, n] = co_await stream.async_read(buffer, kNoThrow);
    served.read = ec;
    // This is filled even when the read fails, but the tests only compare the message when the
    // read error is empty.
    served.message = beast::buffers_to_string(buffer.cdata());
  }
  co_return served;
}

// The library's own server handshake on the same stream, for comparison.
asio::awaitable<Served> library_accept(tcp::acceptor& listener) {
  auto socket = co_await listener.async_accept(asio::use_awaitable);
  ServerStream stream = make_server_stream(std::move(socket), kLimits);
  // This is the reference run: the library's own accept on an identically built stream. Only the
  // handshake error is kept; read and message stay empty.
  const auto [ec] = co_await stream.async_accept(kNoThrow);
  co_return Served{ec, {}, {}};
}

// This check lets every request through, so the comparison test measures only how the handshake
// answers, never a refusal.
bool accept_all(const UpgradeRequest&) { return true; }

TEST(WsHandshake, AnswersEveryRequestAsTheLibrarysOwnAcceptDoes) {
  struct Case {
    const char* name;
    std::string bytes;
    bool finish_sending;  // the client ends its side after the bytes
  };
  // The 1536-byte case pads so that the head totals exactly 1536 bytes. kUpgrade + 7 ("X-Pad: ") +
  // pad + 4 (CRLFCRLF), with pad = 1536 - (kUpgrade + 2) - 9, sums to 1536. The next case goes
  // beyond that.
  const Case cases[] = {
      {"an upgrade with path, Origin, subprotocol and extension offer",
       kUpgrade + "Origin: http://evil\r\nSec-WebSocket-Protocol: foo\r\n"
                  "Sec-WebSocket-Extensions: permessage-deflate; client_max_window_bits\r\n\r\n",
       false},
      {"a plain HTTP request",
       "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nUser-Agent: curl/7.88.1\r\nAccept: */*\r\n\r\n", false},
      {"WebSocket version 8", "GET / HTTP/1.1\r\nHost: h\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                              "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 8\r\n\r\n", false},
      {"a POST upgrade", "POST" + kRequest.substr(3), false},
      {"HTTP/1.0", "GET / HTTP/1.0\r\nHost: h\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                   "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n", false},
      {"a request with a body", kUpgrade + "Content-Length: 5\r\n\r\nhello", false},
      {"a head of 1536 bytes", kUpgrade + "X-Pad: " + std::string(1536 - kRequest.size() - 9, 'p') + "\r\n\r\n", false},
      {"a head over 1536 bytes", kUpgrade + "X-Pad: " + std::string(1600, 'p') + "\r\n\r\n", false},
      {"not HTTP", "hello\r\n\r\n", false},
      {"nothing, then the end", "", true},
      {"half a request, then the end", "GET / HTTP/1.1\r\nHost: h\r\n", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Loopback server;
    std::string answers[2];
    Served outcomes[2];
    // Run 0 uses accept_handshake and run 1 the library's accept. Each run spawns a new server
    // coroutine on the same listener and connects a fresh client, so both see identical bytes.
    for (int k = 0; k < 2; ++k) {
      auto served = k == 0 ? server.spawn(serve_one(server.listener, accept_all, false))
                           : server.spawn(library_accept(server.listener));
      RawClient client(server.endpoint());
      client.send(c.bytes);
      if (c.finish_sending) client.finish_sending();
      // The server finishes first, and its stream is destroyed with the coroutine, which closes
      // the connection; only then can read_to_end return everything the server wrote.
      outcomes[k] = await_ready(served);
      answers[k] = client.read_to_end();
    }
    // The error codes themselves are compared; the messages are printed only to tell failures
    // apart.
    EXPECT_EQ(outcomes[0].handshake, outcomes[1].handshake)
        << outcomes[0].handshake.message() << " / " << outcomes[1].handshake.message();
    EXPECT_EQ(answers[0], answers[1]);
  }
}

// The frame goes in the same send as the request, so the handshake's read very likely takes it in
// with the request. The test passes only if those extra bytes are kept and returned by the first
// async_read.
TEST(WsHandshake, BytesRightBehindTheRequestAreTheFirstMessage) {
  Loopback server;
  auto served = server.spawn(serve_one(server.listener, accept_all, true));
  RawClient client(server.endpoint());
  client.send(kRequest + client_frame(0x1, "sent before the answer"));
  const Served s = await_ready(served);
  EXPECT_FALSE(s.handshake) << s.handshake.message();
  EXPECT_FALSE(s.read) << s.read.message();
  EXPECT_EQ(s.message, "sent before the answer");
  // 34 is the length of the status line "HTTP/1.1 101 Switching Protocols" plus its CRLF.
  EXPECT_EQ(client.read_to_end().substr(0, 34), "HTTP/1.1 101 Switching Protocols\r\n");
}

// Takes one client and runs accept_handshake within `limit`; once open, lets `idle` pass with nothing
// pending on the stream, then reads one message. Reports how long the handshake took.
asio::awaitable<std::pair<Served, std::chrono::steady_clock::duration>> serve_within(
    tcp::acceptor& listener, std::chrono::nanoseconds limit, std::chrono::nanoseconds idle) {
  auto socket = co_await listener.async_accept(asio::use_awaitable);
  ServerStream stream = make_server_stream(std::move(socket), kLimits);
  const auto start = std::chrono::steady_clock::now();
  Served served;
  served.handshake = co_await accept_handshake(stream, accept_all, limit);
  // The timer spans only accept_handshake, not the accept or the later read, so the time-out case
  // can check took >= limit.
  const auto took = std::chrono::steady_clock::now() - start;
  if (!served.handshake) {
    // This pause runs after the stream has opened. With idle set to twice the limit, a read that
    // still succeeds shows the handshake limit no longer applies to an open stream.
    asio::steady_timer pause(stream.get_executor(), idle);
    co_await pause.async_wait(kNoThrow);
    beast::flat_buffer buffer;
    const auto [ec, n] = co_await stream.async_read(buffer, kNoThrow);
    served.read = ec;
    served.message = beast::buffers_to_string(buffer.cdata());
  }
  co_return std::make_pair(served, took);
}

TEST(WsHandshake, AHandshakeNotCompleteWithinItsLimitIsDropped) {
  constexpr auto kLimit = 200ms;
  struct Case {
    const char* name;
    std::string bytes;  // sent at once; the client then waits
    bool completes;
  };
  const Case cases[] = {
      {"a client that sends nothing", "", false},
      {"half a request", "GET / HTTP/1.1\r\nHost: h\r\n", false},
      {"a whole request, then silence past the limit", kRequest, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Loopback server;
    // The limit is 200 ms and the idle pause 400 ms. The complete case's frame therefore waits in
    // the socket well past the limit before it is read.
    auto served = server.spawn(serve_within(server.listener, kLimit, 2 * kLimit));
    RawClient client(server.endpoint());
    client.send(c.bytes);
    if (c.completes) {
      // The client blocks until the blank line that ends the answer's head, so it sends its frame
      // only after the server has opened the stream.
      const std::string answer = client.read_until("\r\n\r\n");
      EXPECT_EQ(answer.substr(0, 34), "HTTP/1.1 101 Switching Protocols\r\n");
      client.send(client_frame(0x1, "still here"));  // read by the server only after 2 limits
      const auto [s, took] = await_ready(served);
      EXPECT_FALSE(s.handshake) << s.handshake.message();
      EXPECT_FALSE(s.read) << s.read.message();
      EXPECT_EQ(s.message, "still here");
    } else {
      const auto [s, took] = await_ready(served);
      EXPECT_EQ(s.handshake, handshake_timed_out_error()) << s.handshake.message();
      EXPECT_GE(took, kLimit);
      // A dropped handshake writes nothing at all: no status line, just the close, which
      // closed_by_peer then confirms.
      EXPECT_EQ(client.read_to_end(), "");
      EXPECT_TRUE(client.closed_by_peer()) << "closed without an answer";
    }
  }
  EXPECT_EQ(handshake_timed_out_error().message(), "handshake timed out");
  EXPECT_EQ(kHandshakeTimeLimit, 10s);
}

// One handshake over a real socket with `check`, the request carrying `origin_headers` (each with
// its CRLF). With `refusal` empty: the stream opens and a frame sent right behind the request is
// read; else: the answer is a bare 403 and the handshake fails with `refusal`.
void expect_handshake(RequestCheck check, const std::string& origin_headers, boost::system::error_code refusal) {
  SCOPED_TRACE(origin_headers);
  const bool accepted = !refusal;
  Loopback server;
  // A message is read only when acceptance is expected. A refused handshake returns without
  // reading, matching the client that sends no frame.
  auto served = server.spawn(serve_one(server.listener, std::move(check), accepted));
  RawClient client(server.endpoint());
  // A refused client's frame would be left unread, and the close could then reset the connection
  // before the answer is read: only the accepted one sends it.
  client.send(kUpgrade + origin_headers + "\r\n" + (accepted ? client_frame(0x1, "hi") : ""));
  const Served s = await_ready(served);
  const std::string answer = client.read_to_end();
  if (accepted) {
    EXPECT_FALSE(s.handshake) << s.handshake.message();
    EXPECT_EQ(s.message, "hi");
    EXPECT_EQ(answer.substr(0, 34), "HTTP/1.1 101 Switching Protocols\r\n");
  } else {
    EXPECT_EQ(s.handshake, refusal) << s.handshake.message();
    // The refusal must match byte for byte: status 403, Connection: close, an empty body, and
    // nothing else.
    EXPECT_EQ(answer, "HTTP/1.1 403 Forbidden\r\nConnection: close\r\nContent-Length: 0\r\n\r\n");
  }
}

TEST(WsHandshake, TheChecksRefusalIsA403AndAFailedHandshake) {
  struct Case {
    const char* origin;
    bool accepted;
  };
  for (const Case& c : {Case{"http://127.0.0.1:1420", true}, Case{"http://evil", false}}) {
    std::optional<std::string> seen_target, seen_origin;
    // The lambda captures the optionals by reference and runs on the server thread. Its writes are
    // complete by the time the checks below run, because await_ready has already returned the
    // coroutine's result through the future.
    const RequestCheck check = [&](const UpgradeRequest& request) {
      seen_target = std::string(request.target());
      seen_origin = std::string(request[http::field::origin]);
      return request[http::field::origin] == "http://127.0.0.1:1420";
    };
    expect_handshake(check, std::string("Origin: ") + c.origin + "\r\n",
                     c.accepted ? boost::system::error_code() : request_refused_error());
    EXPECT_EQ(seen_target, "/x?y=1");
    EXPECT_EQ(seen_origin, c.origin);
  }
  EXPECT_EQ(request_refused_error().message(), "The WebSocket upgrade request was refused");
}

// The table sets what is_loopback_origin must accept: scheme http or https in any case, then
// localhost, a dotted-decimal 127.x.x.x address with octets from 0 to 255 and no leading zeros, or
// [::1], then an optional all-digit port. Any path, userinfo, whitespace, trailing dot, short or
// hex IPv4 form, or other IPv6 spelling is refused.
TEST(WsLoopbackOrigin, OnlyPagesServedFromTheLoopbackPass) {
  struct Case {
    const char* origin;
    bool loopback;
  };
  const Case cases[] = {
      {"http://localhost:5173", true},
      {"https://127.0.0.2", true},
      {"http://[::1]:8080", true},
      {"HTTP://LOCALHOST", true},
      {"HtTpS://LocalHost:1", true},
      {"http://127.255.255.255:65535", true},
      {"http://127.0.0.1:123456789", true},  // digits, however many
      {"https://evil.example", false},
      {"null", false},
      {"http://localhost.evil.example", false},
      {"http://127.0.0.1.evil.example", false},
      {"http://evil.example#http://localhost", false},
      {"", false},
      {"localhost", false},
      {"ws://localhost", false},
      {"file://", false},
      {"http:/localhost", false},
      {"http://", false},
      {" http://localhost", false},
      {"http://localhost ", false},
      {"http://localhost/", false},
      {"http://localhost:", false},
      {"http://localhost:80x", false},
      {"http://localhost:-1", false},
      {"http://localhost:8080:80", false},
      {"http://user@localhost", false},
      {"http://localhos", false},
      {"http://localhostt", false},
      {"http://128.0.0.1", false},
      {"http://127.0.0", false},
      {"http://127.0.0.1.", false},
      {"http://127..0.1", false},
      {"http://127.0.0.256", false},
      {"http://127.0.0.01", false},
      {"http://0127.0.0.1", false},
      {"http://127.1", false},
      {"http://0x7f.0.0.1", false},
      {"http://2130706433", false},
      {"http://[::1", false},
      {"http://[::1]]", false},
      {"http://[::2]", false},
      {"http://[0:0:0:0:0:0:0:1]", false},
      {"http://::1", false},
      {"http://[::1]x", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(is_loopback_origin(c.origin), c.loopback) << '"' << c.origin << '"';
  }
}

// For loopback_origins_only, a request without an Origin header is accepted. An empty Origin
// value, or a second Origin header after a loopback one, is refused with origin_not_allowed_error.
TEST(WsLoopbackOrigin, AHandshakeFromAnotherSiteIsRefusedWithA403) {
  struct Case {
    std::string origin_headers;  // as sent, each with its CRLF
    bool accepted;
  };
  const Case cases[] = {
      {"", true},
      {"Origin: http://localhost:5173\r\n", true},
      {"Origin: https://127.0.0.2\r\n", true},
      {"Origin: http://[::1]:8080\r\n", true},
      {"Origin: HTTP://LOCALHOST\r\n", true},
      {"Origin: https://evil.example\r\n", false},
      {"Origin: null\r\n", false},
      {"Origin: http://localhost.evil.example\r\n", false},
      {"Origin: http://127.0.0.1.evil.example\r\n", false},
      {"Origin:\r\n", false},
      {"Origin: http://localhost\r\nOrigin: https://evil.example\r\n", false},
  };
  for (const Case& c : cases) {
    expect_handshake(loopback_origins_only, c.origin_headers,
                     c.accepted ? boost::system::error_code() : origin_not_allowed_error());
  }
  EXPECT_EQ(origin_not_allowed_error().message(), "origin not allowed");
}

TEST(WsServerStream, EnforcesItsLimitsOnWhatItReads) {
  struct Case {
    const char* name;
    std::vector<std::pair<unsigned char, std::string>> frames;  // opcode (FIN set on the last), payload
    boost::system::error_code error;
    std::size_t message_size;  // of the message read, when it could be
  };
  const std::string a40(40, 'a');
  const Case cases[] = {
      {"one frame of max_frame", {{0x1, a40}}, {}, 40},
      {"one frame of max_frame + 1", {{0x1, a40 + "a"}}, frame_too_big_error(), 0},
      {"max_message in frames within max_frame", {{0x1, a40}, {0x0, a40}, {0x0, std::string(20, 'a')}}, {}, 100},
      {"max_message + 1 in frames within max_frame", {{0x1, a40}, {0x0, a40}, {0x0, std::string(21, 'a')}},
       websocket::error::message_too_big, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Loopback server;
    auto served = server.spawn(serve_one(server.listener, accept_all, true));
    RawClient client(server.endpoint());
    std::string bytes = kRequest;
    for (std::size_t i = 0; i < c.frames.size(); ++i) {
      std::string f = client_frame(c.frames[i].first, c.frames[i].second);
      // & 0x7f clears FIN, for example 0x81 becoming 0x01. The continuation frames use opcode 0x0,
      // so the three frames form one message.
      if (i + 1 < c.frames.size()) f[0] = static_cast<char>(f[0] & 0x7f);  // not the last: FIN clear
      bytes += f;
    }
    client.send(bytes);
    // Half-closing lets the server's closing handshake after a failed read see the client's end.
    // Without it, await_ready would wait until its timeout.
    client.finish_sending();  // a failed read ends in the closing handshake, which waits for the client's end
    const Served s = await_ready(served);
    EXPECT_FALSE(s.handshake) << s.handshake.message();
    EXPECT_EQ(s.read, c.error) << s.read.message();
    // The message size is only checked on success; after a limit error the buffer content is not
    // specified by these cases.
    if (!c.error) {
      EXPECT_EQ(s.message.size(), c.message_size);
    }
  }
}

TEST(WsServerStream, TurnsNagleOff) {
  asio::io_context ioc;
  auto listener = bind_listener(ioc, loopback_endpoint());
  ASSERT_TRUE(listener.ok());
  // The client connects before the blocking accept. The kernel completes the connection into the
  // backlog, so accept returns without ioc ever running.
  RawClient client(listener.value().local_endpoint());
  ServerStream stream = make_server_stream(listener.value().accept(), kLimits);
  tcp::no_delay no_delay;
  // The option is read from the socket at the bottom of the stream's layers, the one
  // make_server_stream configured.
  beast::get_lowest_layer(stream).socket().get_option(no_delay);
  EXPECT_TRUE(no_delay.value());
}

}  // namespace
}  // namespace vyr::ws
