// The main body when its listener cannot be bound: the failure text, and nothing started.
#include "daemon/daemon.h"

#include <cstdlib>
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include "tests/support/log_capture.h"

namespace vyr::daemon {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

TEST(DaemonMain, OccupiedPortFailsBeforeAnythingStarts) {
  vyr::test::TempDir config;
  ::setenv("XDG_CONFIG_HOME", config.path().c_str(), 1);
  ::setenv("NO_COLOR", "1", 1);
  test::LogCapture capture;
  ws::IoPool pool(1);
  // Port 0 lets the system pick a free port; the acceptor holds it open, so daemon_main's bind to
  // the same endpoint fails with "Address already in use".
  tcp::acceptor occupant(pool.main(), tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), 0));
  asio::signal_set signals(pool.main());

  const Status ran = daemon_main(pool, signals, occupant.local_endpoint());

  ASSERT_FALSE(ran.ok());
  EXPECT_EQ(ran.error(), "Failed to bind WebSocket server: Address already in use");
  const auto lines = capture.lines();
  // Only the two startup lines are logged; the bind failure comes back in the Status instead.
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_TRUE(lines[0].has(" INFO vyr_daemon: VYR Daemon v3.0.0 starting version=\"3.0.0\" platform=linux arch=x86_64"));
  EXPECT_TRUE(lines[1].has(" INFO vyr_daemon: Runtime check node="));
  EXPECT_FALSE(std::filesystem::exists(config.path() / "VYR")) << "no port file";
  // poll() runs only handlers already ready, without blocking, and returns their count, so zero
  // means nothing was queued on the main context.
  EXPECT_EQ(pool.main().poll(), 0u) << "no task was started";
}

}  // namespace
}  // namespace vyr::daemon
