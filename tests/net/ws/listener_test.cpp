// The listening side shared by the WebSocket servers: binding, and the accept loop's hand-over,
// ending, cancellation and behaviour when the process runs out of file descriptors, against real
// loopback clients.
#include "net/ws/listener.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <mutex>
#include <optional>
#include <sys/resource.h>
#include <unistd.h>
#include <vector>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/post.hpp>

#include "tests/net/ws/loopback.h"

namespace vyr::ws {
namespace {

using namespace test;

TEST(WsListener, BindsOnLoopbackOrGivesTheSystemsText) {
  asio::io_context ioc;
  auto first = bind_listener(ioc, loopback_endpoint());
  ASSERT_TRUE(first.ok()) << first.error();
  const tcp::endpoint bound = first.value().local_endpoint();
  EXPECT_EQ(bound.address().to_string(), "127.0.0.1");
  EXPECT_NE(bound.port(), 0);
  RawClient client(bound);  // it listens: the connection is taken into its backlog
  EXPECT_EQ(endpoint_text(client.local_endpoint()), "127.0.0.1:" + std::to_string(client.local_endpoint().port()));

  const auto second = bind_listener(ioc, bound);
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(second.error(), "Address already in use");
}

TEST(WsListener, ReuseAddressRebindsAPortWhoseOldConnectionIsInTimeWait) {
  asio::io_context ioc;
  tcp::endpoint bound;
  {
    auto listener = bind_listener(ioc, loopback_endpoint(), /*reuse_address=*/true);
    ASSERT_TRUE(listener.ok()) << listener.error();
    bound = listener.value().local_endpoint();
    RawClient client(bound);
    tcp::socket served = listener.value().accept();
    served.close();  // the server's side closes first: its end of the connection waits in TIME_WAIT
  }
  const auto plain = bind_listener(ioc, bound);
  ASSERT_FALSE(plain.ok());
  EXPECT_EQ(plain.error(), "Address already in use");
  const auto again = bind_listener(ioc, bound, /*reuse_address=*/true);
  EXPECT_TRUE(again.ok()) << again.error();
}

// What the accept loop's callbacks saw, filled on the loop's thread and read on the test's.
class Recorder {
 public:
  AcceptCallbacks callbacks(asio::io_context& client_context) {
    return {
        .keep_going = [this] { return keep_going.load(); },
        .client_executor = [&client_context] { return client_context.get_executor(); },
        .on_client =
            [this, &client_context](tcp::socket socket, const tcp::endpoint& client) {
              std::lock_guard lock(mutex_);
              clients_.push_back(client);
              on_client_executor_.push_back(socket.get_executor() == client_context.get_executor());
              changed_.notify_all();
            },
        .on_error =
            [this](const boost::system::error_code& ec) {
              std::lock_guard lock(mutex_);
              errors_.push_back(ec);  // nothing more here: the process may be out of descriptors
              changed_.notify_all();
            },
    };
  }

  // Waits (at most 10 s) until `n` clients have been handed over; returns them.
  std::vector<tcp::endpoint> wait_clients(std::size_t n) {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, 10s, [&] { return clients_.size() >= n; });
    return clients_;
  }
  std::vector<bool> on_client_executor() {
    std::lock_guard lock(mutex_);
    return on_client_executor_;
  }
  std::vector<boost::system::error_code> wait_errors(std::size_t n) {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, 10s, [&] { return errors_.size() >= n; });
    return errors_;
  }

  std::atomic<bool> keep_going{true};

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<tcp::endpoint> clients_;
  std::vector<bool> on_client_executor_;
  std::vector<boost::system::error_code> errors_;
};

TEST(WsAcceptLoop, HandsEachClientOverOnItsExecutorAndEndsWhenToldToStop) {
  Loopback server;
  asio::io_context client_context;  // never run: it only owns the accepted sockets
  Recorder recorder;
  auto loop = server.spawn(accept_clients(server.listener, recorder.callbacks(client_context),
                                          {.wait = 50ms, .retry_pause = 10ms}));

  std::vector<std::unique_ptr<RawClient>> clients;
  std::vector<tcp::endpoint> expected;
  for (int i = 0; i < 3; ++i) {
    clients.push_back(std::make_unique<RawClient>(server.endpoint()));
    expected.push_back(clients.back()->local_endpoint());
  }
  auto handed = recorder.wait_clients(3);
  std::sort(handed.begin(), handed.end());
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(handed, expected);
  EXPECT_EQ(recorder.on_client_executor(), std::vector<bool>(3, true));

  const auto asked = std::chrono::steady_clock::now();
  recorder.keep_going = false;
  EXPECT_EQ(await_ready(loop), AcceptEnd::Stopped);
  EXPECT_LT(std::chrono::steady_clock::now() - asked, 2s) << "the flag is read after each wait of 50 ms";
  EXPECT_TRUE(server.listener.is_open()) << "the listener is the caller's to close";
  EXPECT_TRUE(recorder.wait_errors(0).empty());
}

TEST(WsAcceptLoop, TerminalCancellationEndsItsWaitAtOnce) {
  Loopback server;
  asio::io_context client_context;
  Recorder recorder;
  asio::cancellation_signal cancel;
  auto loop = asio::co_spawn(server.ioc,
                             accept_clients(server.listener, recorder.callbacks(client_context), {.wait = 60s}),
                             asio::bind_cancellation_slot(cancel.slot(), asio::use_future));
  std::this_thread::sleep_for(100ms);  // into its wait
  const auto asked = std::chrono::steady_clock::now();
  asio::post(server.ioc, [&cancel] { cancel.emit(asio::cancellation_type::terminal); });
  EXPECT_EQ(await_ready(loop), AcceptEnd::Cancelled);
  EXPECT_LT(std::chrono::steady_clock::now() - asked, 2s);
}

// Lowers the soft limit on open descriptors so that no new one can be made; restores it on scope
// exit. Descriptors already open stay usable.
class NoNewDescriptors {
 public:
  NoNewDescriptors() {
    getrlimit(RLIMIT_NOFILE, &saved_);
    const int lowest_free = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    ::close(lowest_free);
    rlimit lowered = saved_;
    lowered.rlim_cur = static_cast<rlim_t>(lowest_free);
    setrlimit(RLIMIT_NOFILE, &lowered);
  }
  ~NoNewDescriptors() { setrlimit(RLIMIT_NOFILE, &saved_); }
  NoNewDescriptors(const NoNewDescriptors&) = delete;
  NoNewDescriptors& operator=(const NoNewDescriptors&) = delete;

 private:
  rlimit saved_{};
};

TEST(WsAcceptLoop, AFailedAcceptIsReportedThenPausedAndTheClientIsTakenOnceItCanBe) {
  Loopback server;
  asio::io_context client_context;
  Recorder recorder;
  auto loop = server.spawn(accept_clients(server.listener, recorder.callbacks(client_context),
                                          {.wait = 1s, .retry_pause = 100ms}));
  const tcp::socket made_before(client_context);  // a context's first socket makes its reactor's descriptors
  asio::io_context io;
  tcp::socket client(io);
  client.open(tcp::v4());  // its descriptor before the limit

  std::optional<NoNewDescriptors> limit(std::in_place);
  client.connect(server.endpoint());  // the kernel completes it into the backlog; accept() then fails
  const std::size_t first = recorder.wait_errors(1).size();
  std::this_thread::sleep_for(600ms);
  const std::size_t in_window = recorder.wait_errors(0).size() - first;
  limit.reset();

  EXPECT_GE(first, 1u);
  EXPECT_GE(in_window, 2u) << "it keeps trying";
  EXPECT_LE(in_window, 12u) << "with a pause of 100 ms after each failure, not in a spin";
  for (const auto& ec : recorder.wait_errors(0)) EXPECT_EQ(ec, asio::error::no_descriptors) << ec.message();

  const auto handed = recorder.wait_clients(1);
  ASSERT_EQ(handed.size(), 1u);
  EXPECT_EQ(handed[0], client.local_endpoint());
  recorder.keep_going = false;
  EXPECT_EQ(await_ready(loop), AcceptEnd::Stopped);
}

}  // namespace
}  // namespace vyr::ws
