#include "daemon/daemon.h"

#include <chrono>
#include <csignal>
#include <filesystem>
#include <future>
#include <memory>
#include <pthread.h>
#include <thread>
#include <unistd.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>

#include "base/atomic_file.h"
#include "base/io.h"
#include "base/log.h"
#include "base/text.h"
#include "daemon/acceptor.h"
#include "daemon/periodic.h"
#include "daemon/running.h"
#include "daemon/stop_signals.h"
#include "net/ws/listener.h"
#include "platform/app_data.h"
#include "platform/path_lookup.h"
#include "platform/processors.h"

namespace vyr::daemon {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

namespace {

constexpr auto kWaitLoopPeriod = 500ms;
constexpr int kStopSignals[] = {SIGINT, SIGQUIT, SIGHUP, SIGTERM};

// A task the main body keeps: runs on a strand of its own, can be cancelled from any thread and
// waited for.
class KeptTask {
 public:
  KeptTask(asio::io_context& ioc, asio::awaitable<void> body)
      : strand_(asio::make_strand(ioc)), signal_(std::make_shared<asio::cancellation_signal>()) {
    done_ = asio::co_spawn(strand_, std::move(body), asio::bind_cancellation_slot(signal_->slot(), asio::use_future));
  }

  // Terminal cancellation, emitted on the task's strand (a cancellation signal is not thread-safe).
  void cancel() {
    asio::post(strand_, [signal = signal_] { signal->emit(asio::cancellation_type::terminal); });
  }

  // Returns once the task has ended, however it ended.
  void wait() { done_.wait(); }

 private:
  asio::strand<asio::io_context::executor_type> strand_;
  std::shared_ptr<asio::cancellation_signal> signal_;
  std::future<void> done_;
};

void log_runtime_check() {
  const bool node = find_program("node").has_value();
  const bool python = find_program("python3").has_value() || find_program("python").has_value();
  log::info(kLogTarget, "Runtime check", {log::flag("node", node), log::flag("python", python)});
}

}  // namespace

void write_port_file(std::uint16_t port) {
  const std::optional<std::filesystem::path> folder = app_data_dir();
  if (!folder) return;
  std::error_code ignored;
  std::filesystem::create_directories(*folder, ignored);  // a failure shows in the write below
  const std::filesystem::path file = *folder / kPortFileName;

  // A new file renamed into place: a link planted at the name is replaced, never written through.
  if (const int error = write_file_atomically(file, std::to_string(port), 0666); error != 0) {
    log::warn(kLogTarget, "Failed to write daemon port file",
              {log::disp("path", lossy_utf8(file.native())), log::disp("error", system_error_text(error))});
  } else if (log::enabled(log::Level::Debug)) {
    log::debug(kLogTarget, "Wrote daemon port file", {log::disp("path", lossy_utf8(file.native()))});
  }
}

Status daemon_main(ws::IoPool& pool, asio::signal_set& signals, const tcp::endpoint& listen_on) {
  asio::io_context& ioc = pool.main();
  log::init(log::colour_from_env());
  log::info(kLogTarget, "VYR Daemon v" + std::string(kVersion) + " starting",
            {log::str("version", kVersion), log::disp("platform", "linux"), log::disp("arch", "x86_64")});
  log_runtime_check();

  auto bound = ws::bind_listener(ioc, listen_on);
  if (!bound) return Failure{"Failed to bind WebSocket server: " + bound.error()};
  tcp::acceptor listener = std::move(bound).value();
  boost::system::error_code ec;
  const tcp::endpoint local = listener.local_endpoint(ec);
  const std::uint16_t port = ec ? 0 : local.port();
  log::info(kLogTarget, "WebSocket IPC server listening", {log::unum("port", port)});

  const Running running = make_running();
  KeptTask acceptor(ioc, run_acceptor(std::move(listener), running, [&pool] { return pool.next_executor(); }));
  write_port_file(port);
  KeptTask poller(ioc, poll_updates(running));
  KeptTask sync(ioc, sync_telemetry(running));

  RUNNING_FLAG.fill(running);
  add_stop_signals(signals);
  wait_ctrl_c(signals);

  log::info(kLogTarget, "Daemon ready. Waiting for shutdown signal...");
  while (running->load()) std::this_thread::sleep_for(kWaitLoopPeriod);

  log::info(kLogTarget, "Shutting down gracefully...");
  acceptor.cancel();
  poller.cancel();
  sync.cancel();
  acceptor.wait();
  poller.wait();
  sync.wait();
  log::info(kLogTarget, "VYR Daemon stopped");
  return Done{};
}

int daemon_entry() {
  std::signal(SIGPIPE, SIG_IGN);  // a closed log pipe or client must not end the daemon

  std::optional<ws::IoPool> pool;
  try {
    pool.emplace(usable_processor_count());
    pool->start();
  } catch (const std::exception&) {
    write_all(STDERR_FILENO, "Failed building the Runtime\n");
    return 1;
  }

  std::optional<asio::signal_set> signals(std::in_place, pool->main());
  const Status ran = daemon_main(*pool, *signals, ws::loopback_endpoint());

  // Shut the run time down: what is still alive (open connections) is dropped with the contexts.
  pool->stop();
  // Destroying the signal set gives the stop signals back their default action, which would let a
  // late Ctrl+C kill the process on its way out. Block them on this, the only thread left, first;
  // once ignored, any still pending is discarded.
  sigset_t stop_set;
  sigemptyset(&stop_set);
  for (const int s : kStopSignals) sigaddset(&stop_set, s);
  pthread_sigmask(SIG_BLOCK, &stop_set, nullptr);
  signals.reset();
  for (const int s : kStopSignals) std::signal(s, SIG_IGN);
  pool.reset();

  if (!ran) {
    write_all(STDERR_FILENO, "Error: " + debug_quote(ran.error()) + "\n");
    return 1;
  }
  return 0;
}

}  // namespace vyr::daemon
