// Broadcast fan-out of the desktop's WebSocket server against a broadcast server on Node's `ws`,
// side by side in one run with the same load client: 50 clients, 10,000 messages each, sent in
// batches of at most 200 (the next batch once every client holds the last message of the one
// before, so that neither server is measured by how much it can buffer). Reports delivered
// messages per second and the ratio. The desktop side runs in this process: ws_start_server and
// ws_broadcast are called through a Dispatcher, as the page calls them. Any gap in a client's
// sequence (a lag of the broadcast ring) fails the run.
//
//   bench_ws_broadcast [messages] [clients] [message bytes]   (defaults: 10000, 50, 64)
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <latch>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>
#include <nlohmann/json.hpp>

#include "app/app_state.h"
#include "base/io.h"
#include "base/log.h"
#include "ipc/command_registry.h"
#include "ipc/dispatcher.h"
#include "ipc/worker_pool.h"
#include "services/websocket/ws_commands.h"
#include "services/websocket/ws_server.h"

extern char** environ;

namespace {

namespace asio = boost::asio;
namespace websocket = boost::beast::websocket;
using tcp = asio::ip::tcp;
using steady = std::chrono::steady_clock;

constexpr std::size_t kBatch = 200;

[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "bench_ws_broadcast: %s\n", what.c_str());
  std::exit(1);
}

// Sends messages to every client of one server: the desktop in this process, or the Node server.
struct Broadcaster {
  std::function<void()> warm;                                             // one "w" to every client
  std::function<void(std::size_t first, std::size_t count)> send_batch;  // messages first..first+count-1
};

std::string message_text(std::size_t seq, std::size_t size) {
  std::string m = "m" + std::to_string(seq) + " ";
  if (m.size() < size) m.append(size - m.size(), 'x');
  return m;
}

// The clients: one thread each, reading until the last message. Tracks per client the last
// sequence number held; a gap fails the run.
class Clients {
 public:
  Clients(std::uint16_t port, std::size_t count, std::size_t total) : total_(total), last_(count) {
    for (auto& l : last_) l = -1;
    std::latch connected(static_cast<std::ptrdiff_t>(count));
    for (std::size_t i = 0; i < count; ++i) {
      threads_.emplace_back([this, port, i, &connected] { run(port, i, connected); });
    }
    connected.wait();
  }
  ~Clients() {
    for (auto& t : threads_) t.join();
  }

  // Waits until every client has seen a "w" (its subscription is live).
  void wait_warm(const std::function<void()>& warm) {
    while (warm_count_.load() < last_.size()) {
      warm();
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }

  // Waits until every client holds message `seq`.
  void wait_for(std::size_t seq) {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] {
      for (const auto& l : last_)
        if (l.load() < static_cast<long long>(seq)) return false;
      return true;
    });
  }

 private:
  void run(std::uint16_t port, std::size_t index, std::latch& connected) {
    asio::io_context ioc;
    websocket::stream<tcp::socket> ws(ioc);
    ws.next_layer().connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
    ws.handshake("127.0.0.1", "/");
    connected.count_down();
    boost::beast::flat_buffer buffer;
    bool warm = false;
    for (;;) {
      ws.read(buffer);
      const auto data = buffer.cdata();
      const std::string_view text(static_cast<const char*>(data.data()), data.size());
      if (text == "w") {
        if (!warm) warm_count_.fetch_add(1);
        warm = true;
      } else if (!text.empty() && text[0] == 'm') {
        const long long seq = std::atoll(std::string(text.substr(1, text.find(' ') - 1)).c_str());
        if (seq != last_[index].load() + 1) fail("client " + std::to_string(index) + " missed messages before " + std::to_string(seq));
        last_[index].store(seq);
        if (seq % kBatch == kBatch - 1 || seq + 1 == static_cast<long long>(total_)) {
          std::lock_guard lock(mutex_);
          changed_.notify_all();
        }
        if (seq + 1 == static_cast<long long>(total_)) break;
      }
      buffer.consume(buffer.size());
    }
    boost::system::error_code ignored;
    ws.next_layer().close(ignored);
  }

  const std::size_t total_;
  std::vector<std::atomic<long long>> last_;
  std::atomic<std::size_t> warm_count_{0};
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::thread> threads_;
};

// Delivered messages per second for one server.
double run(const char* name, std::uint16_t port, const Broadcaster& b, std::size_t total, std::size_t clients) {
  Clients load(port, clients, total);
  load.wait_warm(b.warm);
  const auto start = steady::now();
  for (std::size_t first = 0; first < total; first += kBatch) {
    const std::size_t count = std::min(kBatch, total - first);
    b.send_batch(first, count);
    load.wait_for(first + count - 1);
  }
  const double seconds = std::chrono::duration<double>(steady::now() - start).count();
  const double rate = static_cast<double>(total * clients) / seconds;
  std::printf("%-8s %zu messages to %zu clients in %.3f s: %.0f delivered messages/s\n", name, total, clients, seconds, rate);
  return rate;
}

// The desktop's server, called through the dispatcher as the page calls it.
struct Desktop {
  vyr::StartedState started = vyr::make_app_state("/nonexistent/workspaces", vyr::AppConfig{}, vyr::AiBrainConfig{});
  vyr::CommandRegistry registry;
  vyr::WorkerPool pool{64};
  std::unique_ptr<vyr::Dispatcher> dispatcher;

  Desktop() {
    vyr::register_websocket_commands(registry);
    registry.seal();
    dispatcher = std::make_unique<vyr::Dispatcher>(registry, started.state, pool);
  }

  vyr::Answer call(const std::string& name, nlohmann::json payload) {
    auto promise = std::make_shared<std::promise<vyr::Answer>>();
    auto answer = promise->get_future();
    vyr::InvokeRequest request{.command = name, .payload = std::move(payload)};
    request.settle = [promise](vyr::Answer a) { promise->set_value(std::move(a)); };
    if (!dispatcher->dispatch_command(std::move(request))) fail("no command " + name);
    vyr::Answer a = answer.get();
    if (!a.ok) fail(name + ": " + a.text);
    return a;
  }
};

// The Node server: a child with its stdin and stdout on pipes.
struct NodeServer {
  pid_t pid = 0;
  int in = -1;
  std::uint16_t port = 0;

  NodeServer() {
    int to_child[2], from_child[2];
    if (pipe2(to_child, O_CLOEXEC) != 0 || pipe2(from_child, O_CLOEXEC) != 0) fail("pipe failed");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, to_child[0], 0);
    posix_spawn_file_actions_adddup2(&actions, from_child[1], 1);
    std::string node = VYR_NODE, script = VYR_WS_BROADCAST_SERVER;
    char* argv[] = {node.data(), script.data(), nullptr};
    if (posix_spawn(&pid, argv[0], &actions, nullptr, argv, environ) != 0) fail("cannot start node");
    posix_spawn_file_actions_destroy(&actions);
    close(to_child[0]);
    close(from_child[1]);
    in = to_child[1];
    std::string out;
    char c;
    while (read(from_child[0], &c, 1) == 1 && c != '\n') out += c;
    close(from_child[0]);
    if (out.rfind("port=", 0) != 0) fail("the Node server did not report its port");
    port = static_cast<std::uint16_t>(std::atoi(out.c_str() + 5));
  }
  ~NodeServer() {
    close(in);
    int status = 0;
    waitpid(pid, &status, 0);
  }
  void send(const std::string& line) {
    if (!vyr::write_all(in, line + "\n")) fail("the Node server is gone");
  }
};

}  // namespace

int main(int argc, char** argv) {
  const std::size_t total = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 10000;
  const std::size_t clients = argc > 2 ? std::strtoul(argv[2], nullptr, 10) : 50;
  const std::size_t size = argc > 3 ? std::strtoul(argv[3], nullptr, 10) : 64;
  vyr::log::init(false, vyr::log::Level::Error);  // a lag shows as a gap, which fails the run

  Desktop desktop;
  const auto status = nlohmann::json::parse(desktop.call("ws_start_server", nlohmann::json::object()).text);
  const double ours = run("desktop", status["port"].get<std::uint16_t>(),
                          {.warm = [&] { desktop.call("ws_broadcast", {{"message", "w"}}); },
                           .send_batch =
                               [&](std::size_t first, std::size_t count) {
                                 for (std::size_t seq = first; seq < first + count; ++seq)
                                   desktop.call("ws_broadcast", {{"message", message_text(seq, size)}});
                               }},
                          total, clients);
  desktop.call("ws_stop_server", nlohmann::json::object());

  NodeServer node;
  const double theirs = run("node ws", node.port,
                            {.warm = [&] { node.send("warm"); },
                             .send_batch =
                                 [&](std::size_t first, std::size_t count) {
                                   node.send("batch " + std::to_string(first) + " " + std::to_string(count) + " " +
                                             std::to_string(size));
                                 }},
                            total, clients);
  std::printf("ratio    %.2fx the delivered messages per second of node ws\n", ours / theirs);
  std::fflush(stdout);
  std::_Exit(0);  // the desktop's server tasks are never joined, as in the program
}
