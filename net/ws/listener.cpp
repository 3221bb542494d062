/*
 * Binds the TCP listener and runs the accept loop: it waits until the listener is readable or the
 * timer fires, then accepts without blocking and hands the socket to the server's callbacks. A
 * failed accept goes to on_error and is followed by a pause.
 */
#include "net/ws/listener.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace vyr::ws {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;

namespace {
// Completions return their error as a tuple element instead of throwing.
constexpr auto kNoThrow = asio::as_tuple(asio::use_awaitable);
constexpr int kBacklog = 128;
}  // namespace

tcp::endpoint loopback_endpoint(std::uint16_t port) { return {asio::ip::make_address_v4("127.0.0.1"), port}; }

Result<tcp::acceptor> bind_listener(asio::io_context& ioc, const tcp::endpoint& endpoint, bool reuse_address) {
  tcp::acceptor listener(ioc);
  boost::system::error_code ec;
  listener.open(endpoint.protocol(), ec);
  // Each step runs only if the previous one succeeded, so ec holds the first failure; returning
  // then destroys the acceptor, which closes it.
  if (!ec && reuse_address) listener.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) listener.bind(endpoint, ec);
  if (!ec) listener.listen(kBacklog, ec);
  if (ec) return Failure{ec.message()};
  return listener;
}

std::string endpoint_text(const tcp::endpoint& endpoint) {
  return endpoint.address().to_string() + ":" + std::to_string(endpoint.port());
}

asio::awaitable<AcceptEnd> accept_clients(tcp::acceptor& listener, AcceptCallbacks callbacks, AcceptTiming timing) {
  const auto executor = co_await asio::this_coro::executor;
  asio::steady_timer timer(executor);
  boost::system::error_code ec;
  // Non-blocking mode makes the accept below answer would_block when the client already left,
  // instead of stalling the loop; a failure to set it is ignored.
  listener.non_blocking(true, ec);

  while (callbacks.keep_going()) {
    // Wait for readability, not for an accept: a failed accept must not lose the race silently, and
    // an accept completing together with the timer must not leave a connection behind.
    timer.expires_after(timing.wait);
    const auto first = co_await (listener.async_wait(tcp::acceptor::wait_read, kNoThrow) || timer.async_wait(kNoThrow));
    // Either branch holds a one-element tuple, and whichever finished supplies the error; the ||
    // operator cancelled the other.
    const auto [wait_ec] = first.index() == 0 ? std::get<0>(first) : std::get<1>(first);
    if (wait_ec == asio::error::operation_aborted) co_return AcceptEnd::Cancelled;
    if (first.index() == 1) continue;  // no client within the wait

    tcp::socket peer(callbacks.client_executor());
    tcp::endpoint client;
    // A failed readiness wait is handled like a failed accept: reported, then paused on.
    ec = wait_ec;
    if (!ec) listener.accept(peer, client, ec);
    if (ec == asio::error::would_block || ec == asio::error::try_again) continue;  // the client left first
    if (ec) {
      callbacks.on_error(ec);
      timer.expires_after(timing.retry_pause);
      const auto [pause_ec] = co_await timer.async_wait(kNoThrow);
      if (pause_ec == asio::error::operation_aborted) co_return AcceptEnd::Cancelled;
      continue;
    }
    callbacks.on_client(std::move(peer), client);
  }
  co_return AcceptEnd::Stopped;
}

}  // namespace vyr::ws
