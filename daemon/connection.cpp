#include "daemon/connection.h"

#include <array>
#include <memory>
#include <string_view>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/stream_traits.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/websocket.hpp>

#include "base/log.h"
#include "net/ws/handshake.h"
#include "net/ws/listener.h"

namespace vyr::daemon {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using steady = std::chrono::steady_clock;

namespace {

constexpr auto kNoThrow = asio::as_tuple(asio::use_awaitable);
constexpr std::string_view kEchoPrefix = "echo: ";
// A read buffer grown past this by one large message is given back once the message is answered.
constexpr std::size_t kKeptBufferCapacity = 1u << 20;

// State shared by the connection's reader and its keep-alive, both on the connection's strand.
struct Connection {
  Connection(tcp::socket socket, std::string client_text, Running running_flag, const ConnectionLimits& limits)
      : ws(ws::make_server_stream(std::move(socket),
                                  {.max_message = limits.max_message, .max_frame = limits.max_frame})),
        client(std::move(client_text)),
        running(std::move(running_flag)),
        keep_alive(limits.keep_alive),
        ping_timer(ws.get_executor()) {}

  ws::ServerStream ws;
  const std::string client;
  const Running running;
  const std::chrono::nanoseconds keep_alive;
  asio::steady_timer ping_timer;
  steady::time_point last_activity = steady::now();  // last message or control frame, either way
  bool ended = false;  // one side has taken the ending and writes its lines; the other stays silent
};

// The ending side's close step: the closing handshake (its outcome ignored), the closing line,
// then the TCP connection is released, which also ends the other side's pending wait.
asio::awaitable<void> close_and_report(std::shared_ptr<Connection> c) {
  c->ping_timer.cancel();
  co_await c->ws.async_close(websocket::close_code::none, kNoThrow);
  log::info(kLogTarget, "WebSocket client disconnected", {log::disp("client", c->client)});
  beast::error_code ignored;
  beast::get_lowest_layer(c->ws).socket().close(ignored);
}

// Keeps one read outstanding; answers text, ignores binary. The WebSocket stream itself answers
// Pings and the client's Close inside the read.
asio::awaitable<void> read_messages(std::shared_ptr<Connection> c) {
  beast::flat_buffer buffer;
  while (c->running->load()) {
    const auto [ec, size] = co_await c->ws.async_read(buffer, kNoThrow);
    if (c->ended) co_return;
    if (ec) {
      c->ended = true;
      if (ec == websocket::error::closed) {
        log::info(kLogTarget, "Client requested close", {log::disp("client", c->client)});
      } else {
        log::warn(kLogTarget, "Read error", {log::disp("client", c->client), log::disp("error", ec.message())});
      }
      co_await close_and_report(c);
      co_return;
    }
    c->last_activity = steady::now();
    if (c->ws.got_text()) {
      if (log::enabled(log::Level::Debug)) {
        const auto data = buffer.cdata();
        log::debug(kLogTarget, "Received text message",
                   {log::disp("client", c->client),
                    log::str("text", std::string_view(static_cast<const char*>(data.data()), data.size()))});
      }
      c->ws.text(true);
      const std::array<asio::const_buffer, 2> reply{asio::buffer(kEchoPrefix), buffer.cdata()};
      const auto [write_ec, written] = co_await c->ws.async_write(reply, kNoThrow);
      if (c->ended) co_return;
      if (write_ec) {
        c->ended = true;
        log::warn(kLogTarget, "Send error", {log::disp("client", c->client), log::disp("error", write_ec.message())});
        co_await close_and_report(c);
        co_return;
      }
    }
    buffer.consume(buffer.size());
    if (buffer.capacity() > kKeptBufferCapacity) buffer.shrink_to_fit();
  }
  c->ended = true;  // the daemon is stopping
  co_await close_and_report(c);
}

// Sends an empty Ping once keep_alive has passed since the last activity; a sent Ping counts as
// activity. After each Ping it reads `running` and closes when the daemon is stopping.
asio::awaitable<void> send_keep_alive_pings(std::shared_ptr<Connection> c) {
  while (!c->ended) {
    const auto due = c->last_activity + c->keep_alive;
    if (steady::now() < due) {
      c->ping_timer.expires_at(due);
      co_await c->ping_timer.async_wait(kNoThrow);
      continue;
    }
    const auto [ec] = co_await c->ws.async_ping({}, kNoThrow);
    c->last_activity = steady::now();
    if (c->ended) co_return;
    if (ec == asio::error::operation_aborted) co_return;  // the stream is closing: the reader reports it
    if (ec) {
      c->ended = true;
      log::warn(kLogTarget, "Ping error", {log::disp("client", c->client), log::disp("error", ec.message())});
      co_await close_and_report(c);
      co_return;
    }
    if (!c->running->load()) {
      c->ended = true;
      co_await close_and_report(c);
      co_return;
    }
  }
}

}  // namespace

asio::awaitable<void> handle_connection(tcp::socket socket, tcp::endpoint client, Running running,
                                        ConnectionLimits limits) {
  auto c = std::make_shared<Connection>(std::move(socket), ws::endpoint_text(client), std::move(running), limits);
  ws::RequestCheck check = ws::loopback_origins_only;  // no temporaries inside a co_await (g++ 12)
  const auto ec = co_await ws::accept_handshake(c->ws, std::move(check), limits.handshake_time_limit);
  if (ec) {
    log::warn(kLogTarget, "WebSocket handshake failed", {log::disp("client", c->client), log::disp("error", ec.message())});
    co_return;
  }
  log::info(kLogTarget, "WebSocket client connected", {log::disp("client", c->client)});

  c->last_activity = steady::now();
  c->ws.control_callback([conn = c.get()](websocket::frame_type, auto) { conn->last_activity = steady::now(); });
  asio::co_spawn(c->ws.get_executor(), send_keep_alive_pings(c), asio::detached);
  co_await read_messages(std::move(c));
}

}  // namespace vyr::daemon
