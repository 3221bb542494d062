/*
 * Starts the daemon's accept loop: builds the callbacks that ws::accept_clients calls for each
 * client and each failed accept, then awaits that loop. Each accepted socket gets its own detached
 * handle_connection coroutine, which takes running and limits by value.
 */
#include "daemon/acceptor.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "base/log.h"

namespace vyr::daemon {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

asio::awaitable<void> run_acceptor(tcp::acceptor listener, Running running, ws::ExecutorSource connection_executor,
                                   ws::AcceptTiming timing, ConnectionLimits limits) {
  log::info(kLogTarget, "WebSocket acceptor started");
  // Built before the co_await, which then holds no temporaries (g++ 12 mishandles those).
  ws::AcceptCallbacks callbacks{
      .keep_going = [&running] { return running->load(); },
      .client_executor = std::move(connection_executor),
      .on_client =
          [&running, &limits](tcp::socket peer, const tcp::endpoint& client) {
            if (log::enabled(log::Level::Debug)) {
              log::debug(kLogTarget, "WebSocket connection accepted",
                         {log::disp("client", ws::endpoint_text(client))});
            }
            // The connection is spawned on the socket's own executor, the one connection_executor
            // supplied, not on the acceptor's.
            auto where = peer.get_executor();
            asio::co_spawn(where, handle_connection(std::move(peer), client, running, limits), asio::detached);
          },
      .on_error =
          [&running](const boost::system::error_code& ec) {
            // An accept that fails once running reads false is not logged.
            if (running->load()) log::error(kLogTarget, "Accept error", {log::disp("error", ec.message())});
          },
  };
  const ws::AcceptEnd end = co_await ws::accept_clients(listener, std::move(callbacks), timing);
  // Any other end, such as cancellation, returns without a line.
  if (end == ws::AcceptEnd::Stopped) log::info(kLogTarget, "WebSocket acceptor stopped");
}

}  // namespace vyr::daemon
