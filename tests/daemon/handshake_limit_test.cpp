// The daemon's handshake time limit, against real loopback clients: a client that has not completed
// its opening handshake within the limit is dropped with the daemon's WARN line, while a client that
// completed it and then stays silent is kept and still answered.
#include <chrono>
#include <future>
#include <gtest/gtest.h>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "daemon/acceptor.h"
#include "net/ws/io_pool.h"
#include "net/ws/listener.h"
#include "tests/support/log_capture.h"
#include "tests/support/raw_client.h"

namespace vyr::daemon {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;
using steady = std::chrono::steady_clock;

constexpr auto kLimit = 300ms;
const std::string kRequest =
    "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
    "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";

// One masked client Text frame with a payload under 126 bytes.
std::string text_frame(const std::string& payload) {
  std::string out = {static_cast<char>(0x81), static_cast<char>(0x80 | payload.size())};
  const char key[4] = {9, 8, 7, 6};
  out.append(key, 4);
  for (std::size_t i = 0; i < payload.size(); ++i) out += static_cast<char>(payload[i] ^ key[i % 4]);
  return out;
}

TEST(DaemonHandshake, AnIncompleteHandshakeIsDroppedAtTheLimitAnOpenSilentClientIsKept) {
  test::LogCapture capture;
  ws::IoPool pool(2);
  pool.start();
  tcp::acceptor listener = ws::bind_listener(pool.main(), ws::loopback_endpoint()).value();
  const tcp::endpoint server = listener.local_endpoint();
  const Running running = make_running();
  std::future<void> acceptor = asio::co_spawn(
      pool.main(),
      run_acceptor(std::move(listener), running, [&pool] { return pool.next_executor(); },
                   ws::AcceptTiming{.wait = 100ms}, ConnectionLimits{.handshake_time_limit = kLimit}),
      asio::use_future);

  test::RawClient open(server);
  open.send(kRequest);
  ASSERT_EQ(open.read_until("\r\n\r\n").substr(0, 34), "HTTP/1.1 101 Switching Protocols\r\n");

  struct Case {
    const char* name;
    std::string bytes;  // sent at once; the client then waits
  };
  const Case cases[] = {
      {"a client that sends nothing", ""},
      {"half a request", "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto start = steady::now();
    test::RawClient waiting(server);
    waiting.send(c.bytes);
    EXPECT_EQ(waiting.read_to_end(), "");
    EXPECT_TRUE(waiting.closed_by_peer()) << "dropped without an answer";
    EXPECT_GE(steady::now() - start, kLimit);
    const std::string warn = "WARN vyr_daemon: WebSocket handshake failed client=127.0.0.1:" +
                             std::to_string(waiting.local_endpoint().port()) + " error=handshake timed out\n";
    EXPECT_TRUE(capture.wait_for(warn)) << capture.text();
  }

  // Well past the limit since its handshake, the silent open client is still served.
  open.send(text_frame("still here"));
  const std::string echo = std::string("\x81\x10") + "echo: still here";
  EXPECT_EQ(open.read_until("still here"), echo);
  EXPECT_EQ(capture.text().find("WebSocket client disconnected"), std::string::npos) << capture.text();

  running->store(false);
  EXPECT_EQ(acceptor.wait_for(10s), std::future_status::ready);
  pool.stop();
}

}  // namespace
}  // namespace vyr::daemon
