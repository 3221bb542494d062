// A small program for the stall test: runs the update poller's task with short timings in a
// process of its own, so the test can stop and continue it.
//   daemon_periodic_probe <delay ms> <period ms>
// Logs "probe started" right before the task starts, clears the flag once its standard input
// ends, and exits 0 once the task has ended.
#include <chrono>
#include <cstdlib>
#include <future>
#include <thread>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_future.hpp>

#include "base/log.h"
#include "daemon/periodic.h"

int main(int argc, char** argv) {
  using namespace vyr::daemon;
  using std::chrono::milliseconds;
  if (argc != 3) return 2;
  PeriodicSpec spec = kUpdatePolling;
  spec.initial_delay = milliseconds(std::atol(argv[1]));
  spec.period = milliseconds(std::atol(argv[2]));
  spec.stop_watch = milliseconds(100);

  vyr::log::init(false);
  boost::asio::io_context ioc;
  auto running = make_running();
  // "probe started" is logged on the loop's thread right before the task first runs and takes t0.
  std::future<void> done;
  std::promise<void> started;
  boost::asio::post(ioc, [&] {
    vyr::log::info(kLogTarget, "probe started");
    done = boost::asio::co_spawn(ioc, run_periodic(spec, running), boost::asio::use_future);
    started.set_value();
  });
  std::thread loop([&] { ioc.run(); });
  started.get_future().wait();
  char c;
  while (::read(STDIN_FILENO, &c, 1) > 0) {
  }
  running->store(false);
  done.wait();
  loop.join();
  return 0;
}
