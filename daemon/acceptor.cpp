#include "daemon/acceptor.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/log.h"

namespace vyr::daemon {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;

namespace {
constexpr auto kNoThrow = asio::as_tuple(asio::use_awaitable);
constexpr int kBacklog = 128;
}  // namespace

tcp::endpoint default_listen_endpoint() { return {asio::ip::make_address_v4("127.0.0.1"), 0}; }

std::variant<tcp::acceptor, std::string> bind_listener(asio::io_context& ioc, const tcp::endpoint& endpoint) {
  tcp::acceptor listener(ioc);
  boost::system::error_code ec;
  listener.open(endpoint.protocol(), ec);
  if (!ec) listener.bind(endpoint, ec);
  if (!ec) listener.listen(kBacklog, ec);
  if (ec) return ec.message();
  return listener;
}

asio::awaitable<void> run_acceptor(tcp::acceptor listener, Running running, ConnectionExecutors connection_executor,
                                   AcceptorTiming timing, ConnectionLimits limits) {
  log::info(kLogTarget, "WebSocket acceptor started");
  const auto executor = co_await asio::this_coro::executor;
  asio::steady_timer timer(executor);
  boost::system::error_code ec;
  listener.non_blocking(true, ec);

  while (running->load()) {
    // Wait for readability, not for an accept: a failed accept must not lose the race silently, and
    // an accept completing together with the timer must not leave a connection behind.
    timer.expires_after(timing.wait);
    const auto first = co_await (listener.async_wait(tcp::acceptor::wait_read, kNoThrow) || timer.async_wait(kNoThrow));
    const auto [wait_ec] = first.index() == 0 ? std::get<0>(first) : std::get<1>(first);
    if (wait_ec == asio::error::operation_aborted) co_return;  // cancelled: end now
    if (first.index() == 1) continue;                          // a second without a client

    tcp::socket peer(connection_executor());
    tcp::endpoint client;
    ec = wait_ec;
    if (!ec) listener.accept(peer, client, ec);
    if (ec == asio::error::would_block || ec == asio::error::try_again) continue;  // the client left first
    if (ec) {
      if (running->load()) log::error(kLogTarget, "Accept error", {log::disp("error", ec.message())});
      timer.expires_after(timing.retry_pause);
      const auto [pause_ec] = co_await timer.async_wait(kNoThrow);
      if (pause_ec == asio::error::operation_aborted) co_return;
      continue;
    }
    if (log::enabled(log::Level::Debug)) {
      log::debug(kLogTarget, "WebSocket connection accepted", {log::disp("client", endpoint_text(client))});
    }
    auto where = peer.get_executor();
    asio::co_spawn(where, handle_connection(std::move(peer), client, running, limits), asio::detached);
  }
  log::info(kLogTarget, "WebSocket acceptor stopped");
}

}  // namespace vyr::daemon
