#include "services/websocket/ws_server.h"

#include <atomic>
#include <chrono>
#include <exception>
#include <memory>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/stream_traits.hpp>
#include <boost/beast/websocket.hpp>

#include "base/log.h"
#include "base/random_id.h"
#include "base/text.h"
#include "base/time.h"
#include "net/ws/handshake.h"
#include "net/ws/io_pool.h"
#include "net/ws/listener.h"
#include "platform/processors.h"

namespace vyr {

void to_json(nlohmann::ordered_json& j, const WsConnectionInfo& info) {
  j = nlohmann::ordered_json::object();
  j["connection_id"] = info.connection_id;
  j["peer_addr"] = info.peer_addr;
  j["connected_at"] = info.connected_at;
  j["messages_sent"] = info.messages_sent;
  j["messages_received"] = info.messages_received;
}

void to_json(nlohmann::ordered_json& j, const WsServerStatus& status) {
  j = nlohmann::ordered_json::object();
  j["running"] = status.running;
  j["port"] = status.port;
  j["connections"] = status.connections;
}

namespace websocket {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bws = beast::websocket;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

constexpr std::string_view kTarget = "vyr_desktop::websocket";
constexpr auto kNoThrow = asio::as_tuple(asio::use_awaitable);
constexpr ws::StreamLimits kLimits{.max_message = 64u << 20, .max_frame = 16u << 20};
constexpr ws::AcceptTiming kAcceptTiming{.wait = 500ms, .retry_pause = 100ms};
constexpr auto kIdleCheck = 200ms;  // how often an idle outbound loop looks at the shutdown flag
// A read buffer grown past this by one large message is given back once the message is counted.
constexpr std::size_t kKeptBufferCapacity = 1u << 20;

using Flag = std::shared_ptr<std::atomic<bool>>;
using Connections = Shared<WsConnectionMap>;
using Stream = std::shared_ptr<ws::ServerStream>;

// The server's run time, one context per processor the process may run on: made and started by the
// first start, then kept for the life of the process, like AppState (detached tasks may still run on
// it at exit).
ws::IoPool& io_pool() {
  static ws::IoPool* const pool = [] {
    auto* p = new ws::IoPool(usable_processor_count());
    p->start();
    return p;
  }();
  return *pool;
}

// Tells the connection task that one of its two loops has ended. Used on the connection's
// single-threaded context only.
struct EndSignal {
  explicit EndSignal(const asio::any_io_executor& executor) : timer(executor, asio::steady_timer::time_point::max()) {}
  void set() {
    ended = true;
    timer.cancel();
  }
  asio::steady_timer timer;
  bool ended = false;
};

// The outbound loop's receiver and idle wait, shared with the read loop so that a client that
// leaves ends its outbound loop at once: leave() stops the receiver counting (a broadcast no longer
// reaches it) and wakes the loop, which then ends without trying a send. Used on the connection's
// single-threaded context only.
struct Outbound {
  Outbound(const asio::any_io_executor& executor, BroadcastReceiver receiver)
      : rx(std::move(receiver)), idle(std::make_shared<asio::steady_timer>(executor)) {}
  void leave() {
    client_left = true;
    rx.release();
    idle->cancel();
  }
  BroadcastReceiver rx;
  std::shared_ptr<asio::steady_timer> idle;  // shared with the channel's waker, which may outlive the loop
  bool client_left = false;
};

// Runs f on the connection's entry under the map's lock, if the entry is still there.
template <class F>
void with_entry(const Connections& connections, const std::string& id, F&& f) {
  auto map = connections->lock();
  if (const auto it = map->find(id); it != map->end()) f(*it->second);
}

void erase_entry(const Connections& connections, const std::string& id) { connections->lock()->erase(id); }

// One message from the client that is counted: its DEBUG line, then the counter.
void note_received(const Connections& connections, const std::string& id, std::size_t bytes) {
  if (log::enabled(log::Level::Debug)) {
    log::debug(kTarget, "WS message from " + id + ": " + std::to_string(bytes) + " bytes");
  }
  with_entry(connections, id, [](WsConnectionInfo& info) { ++info.messages_received; });
}

// Sends every broadcast message taken by the receiver to the client. Ends when a send fails, when
// the shutdown flag is found set after kIdleCheck without a message, or when the client has left.
asio::awaitable<void> forward_broadcasts(Stream stream, std::string id, std::shared_ptr<Outbound> out,
                                         Connections connections, BroadcastSender tx, Flag flag,
                                         std::shared_ptr<EndSignal> end) {
  try {
    const auto executor = co_await asio::this_coro::executor;
    const auto timer = out->idle;
    while (!out->client_left) {
      const RecvResult got = out->rx.try_recv();
      if (got.kind == RecvResult::Kind::Empty) {
        timer->expires_after(kIdleCheck);
        // A send wakes the wait at once; a send between try_recv and here leaves the waker unarmed.
        if (!out->rx.arm_waker([executor, timer] { asio::post(executor, [timer] { timer->cancel(); }); })) continue;
        const auto [ec] = co_await timer->async_wait(kNoThrow);
        if (!ec && flag->load()) break;
        continue;
      }
      if (got.kind == RecvResult::Kind::Lagged) {
        log::warn(kTarget, "Broadcast lagged by " + std::to_string(got.lagged) + " messages for " + id);
        out->rx = tx.subscribe();  // the messages still queued for the old receiver are dropped
        continue;
      }
      if (got.kind == RecvResult::Kind::Closed) break;  // released by leave(); else not while this loop holds a sender
      const std::shared_ptr<const std::string> message = got.message;
      const auto [ec, written] = co_await stream->async_write(asio::buffer(*message), kNoThrow);
      if (ec) {
        // A send cut short because the client left (leave() closed the socket under it) is no failure.
        if (!out->client_left) log::warn(kTarget, "Broadcast send to " + id + " failed: " + ec.message());
        break;
      }
      with_entry(connections, id, [](WsConnectionInfo& info) { ++info.messages_sent; });
    }
  } catch (const std::exception& e) {
    log::error(kTarget, "Broadcast loop of " + id + " failed: " + e.what());
  }
  out->rx.release();
  end->set();
}

// Reads and counts what the client sends, answering nothing; the WebSocket stream answers Pings and
// the closing handshake itself. Ends at the end of the stream or a read error: the client has left.
// Before the entry is removed and "removed" is logged, its receiver stops counting and the TCP
// connection is closed, which ends the outbound loop too, even one in the middle of a send.
asio::awaitable<void> read_ws_messages(Stream stream, std::string id, Connections connections,
                                       std::shared_ptr<Outbound> out, std::shared_ptr<EndSignal> end) {
  try {
    // Ping, Pong and Close reach us only here, inside the read; Close gives its reason.
    stream->control_callback([id, connections](bws::frame_type kind, beast::string_view payload) {
      const std::string_view text(payload.data(), payload.size());
      if (kind != bws::frame_type::close && !is_valid_utf8(text)) return;
      note_received(connections, id, text.size());
    });
    beast::flat_buffer buffer;
    for (;;) {
      const auto [ec, size] = co_await stream->async_read(buffer, kNoThrow);
      if (ec) {
        if (ec != bws::error::closed) log::warn(kTarget, "WS read error from " + id + ": " + ec.message());
        break;
      }
      const auto data = buffer.cdata();
      const std::string_view text(static_cast<const char*>(data.data()), data.size());
      // The stream has checked a Text message as UTF-8 already; a Binary one is counted only when valid.
      if (stream->got_text() || is_valid_utf8(text)) note_received(connections, id, text.size());
      buffer.consume(buffer.size());
      if (buffer.capacity() > kKeptBufferCapacity) buffer.shrink_to_fit();
    }
  } catch (const std::exception& e) {
    log::error(kTarget, "Read loop of " + id + " failed: " + e.what());
  }
  out->leave();
  boost::system::error_code ignored;
  beast::get_lowest_layer(*stream).socket().close(ignored);
  {
    auto map = connections->lock();
    map->erase(id);
    log::info(kTarget, "WebSocket connection " + id + " removed");
  }
  stream->control_callback();
  end->set();
}

// One accepted client: the handshake (dropped when not complete within handshake_time_limit), then
// the two loops side by side until either ends. When the client leaves, the read loop ends both and
// closes the TCP connection; when the outbound loop ends first (a failed send, a stop), the read
// loop runs on and keeps the stream, and the connection closes when the client leaves.
asio::awaitable<void> handle_ws_connection(tcp::socket socket, std::string id, std::string peer,
                                           Connections connections, BroadcastSender tx, Flag flag,
                                           std::chrono::nanoseconds handshake_time_limit) {
  try {
    auto stream = std::make_shared<ws::ServerStream>(
        ws::make_server_stream(std::move(socket), kLimits, ws::Teardown::LeaveOpen));
    stream->text(true);
    ws::RequestCheck check = ws::loopback_origins_only;  // no temporaries inside a co_await (g++ 12)
    const boost::system::error_code ec = co_await ws::accept_handshake(*stream, std::move(check), handshake_time_limit);
    if (ec) {
      log::warn(kTarget, "WebSocket upgrade failed for " + peer + ": " + ec.message());
      erase_entry(connections, id);
      co_return;
    }
    const auto executor = stream->get_executor();
    auto out = std::make_shared<Outbound>(executor, tx.subscribe());
    auto end = std::make_shared<EndSignal>(executor);
    asio::co_spawn(executor, forward_broadcasts(stream, id, out, connections, std::move(tx), flag, end),
                   asio::detached);
    asio::co_spawn(executor, read_ws_messages(std::move(stream), id, connections, out, end), asio::detached);
    if (!end->ended) co_await end->timer.async_wait(kNoThrow);
  } catch (const std::exception& e) {
    log::error(kTarget, "Connection task of " + id + " failed: " + e.what());
  }
  erase_entry(connections, id);
}

// Takes clients off the listener until the shutdown flag is found set at the top of an iteration.
asio::awaitable<void> run_ws_accept_loop(tcp::acceptor listener, Flag flag, Connections connections,
                                         BroadcastSender tx, std::uint16_t port,
                                         std::chrono::nanoseconds handshake_time_limit) {
  log::info(kTarget, "WebSocket accept loop started on port " + std::to_string(port));
  try {
    ws::AcceptCallbacks callbacks{
            .keep_going = [&flag] { return !flag->load(); },
            .client_executor = [] { return io_pool().next_executor(); },
            .on_client =
                [&](tcp::socket peer, const tcp::endpoint& client) {
                  auto info = std::make_shared<WsConnectionInfo>(WsConnectionInfo{
                      .connection_id = random_id("ws_"),
                      .peer_addr = ws::endpoint_text(client),
                      .connected_at = now_unix_ms(),
                  });
                  const std::string id = info->connection_id;
                  const std::string peer_addr = info->peer_addr;
                  (*connections->lock())[id] = std::move(info);  // a repeated id replaces the entry
                  auto where = peer.get_executor();
                  asio::co_spawn(where,
                                 handle_ws_connection(std::move(peer), id, peer_addr, connections, tx, flag,
                                                      handshake_time_limit),
                                 asio::detached);
                },
            .on_error = [](const boost::system::error_code& ec) { log::error(kTarget, "TCP accept error: " + ec.message()); },
    };
    co_await ws::accept_clients(listener, std::move(callbacks), kAcceptTiming);
  } catch (const std::exception& e) {
    log::error(kTarget, std::string("WebSocket accept loop failed: ") + e.what());
  }
  log::info(kTarget, "WebSocket accept loop shutting down");
  log::info(kTarget, "WebSocket accept loop exited");
}

}  // namespace

CommandResult<WsServerStatus> start_server(AppState& state, std::optional<std::uint16_t> port,
                                           std::chrono::nanoseconds handshake_time_limit) {
  std::uint16_t bound_port = 0;
  {
    auto slot = state.ws_server->lock();  // held across the bind: two starts at once give one error
    if (*slot && !(*slot)->load()) return CommandError{"WebSocket server is already running"};
    const std::uint16_t requested = port.value_or(0);
    ws::IoPool& pool = io_pool();
    auto bound = ws::bind_listener(pool.main(), ws::loopback_endpoint(requested), /*reuse_address=*/true);
    if (!bound) {
      return CommandError{"Failed to bind TCP listener on 127.0.0.1:" + std::to_string(requested) + ": " +
                          bound.error()};
    }
    boost::system::error_code ec;
    const tcp::endpoint local = bound.value().local_endpoint(ec);
    if (ec) return CommandError{"Failed to resolve local address: " + ec.message()};
    bound_port = local.port();
    auto flag = std::make_shared<std::atomic<bool>>(false);
    asio::co_spawn(pool.main(),
                   run_ws_accept_loop(std::move(bound).value(), flag, state.ws_connections, state.events_tx, bound_port,
                                      handshake_time_limit),
                   asio::detached);
    *slot = std::move(flag);
  }
  log::info(kTarget, "WebSocket server started on port " + std::to_string(bound_port));
  const std::size_t connections = state.ws_connections->lock()->size();
  return WsServerStatus{.running = true, .port = bound_port, .connections = connections};
}

std::string stop_server(AppState& state) {
  auto slot = state.ws_server->lock();
  if (*slot) {
    (*slot)->store(true);
    log::info(kTarget, "WebSocket server shutdown signaled");
  }
  slot->reset();
  state.ws_connections->lock()->clear();
  return "WebSocket server stopped";
}

std::vector<WsConnectionInfo> list_connections(AppState& state) {
  std::vector<WsConnectionInfo> copies;
  auto map = state.ws_connections->lock();
  copies.reserve(map->size());
  for (const auto& [id, info] : *map) copies.push_back(*info);
  return copies;
}

CommandResult<std::uint64_t> broadcast(AppState& state, std::string message) {
  const SendResult sent = state.events_tx.send(std::move(message));
  if (!sent.ok()) return CommandError{"Broadcast failed: " + std::string(SendResult::kClosedText)};
  log::info(kTarget, "WebSocket broadcast sent to " + std::to_string(sent.receivers) + " receivers");
  return std::uint64_t{sent.receivers};
}

}  // namespace websocket

}  // namespace vyr
