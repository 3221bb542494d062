// Echo round trips per second and latency of vyr_daemon against an echo server on Node's `ws`,
// side by side in one run, with the same load client: 1 client, then 50, then 500 clients at once,
// each sending a 32-byte text message and waiting for its echo before the next. The `ws` server
// runs twice: as one process, and on Node's cluster module with one worker per core (vyr_daemon
// uses every core). Loopback only; every run is bounded in time and in round trips.
//
//   bench_daemon_echo [seconds per run] [max round trips per client]   (defaults: 3, 2000000)
//
// The client is synchronous Beast, one thread per connection; it is the same for both servers.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <latch>
#include <optional>
#include <sstream>
#include <string>
#include <sys/resource.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>

#include "bench/support/timed_child.h"

extern char** environ;

namespace {

namespace asio = boost::asio;
namespace websocket = boost::beast::websocket;
using tcp = asio::ip::tcp;
using steady = std::chrono::steady_clock;
using vyr::bench::ChildStreams;
using vyr::bench::spawn_child;

constexpr std::size_t kMessageBytes = 32;
constexpr auto kWarmUp = std::chrono::milliseconds(500);

[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "bench_daemon_echo: %s\n", what.c_str());
  std::exit(1);
}

// A server process started for the run; its stdout goes to a file in a temporary folder.
struct Server {
  std::string name;
  pid_t pid = 0;
  std::uint16_t port = 0;
  std::filesystem::path folder;
};

std::string read_all(const std::filesystem::path& p) {
  std::ifstream f(p, std::ios::binary);
  std::ostringstream s;
  s << f.rdbuf();
  return s.str();
}

// Starts argv with stdout to a file and the given extra environment; waits for "port=N" in it.
Server start_server(std::string name, std::vector<std::string> argv, std::vector<std::string> extra_env) {
  Server s{std::move(name)};
  char tmpl[] = "/tmp/vyr-bench-XXXXXX";
  if (!mkdtemp(tmpl)) fail("mkdtemp failed");
  s.folder = tmpl;
  const std::filesystem::path out = s.folder / "stdout.txt";

  std::vector<std::string> env_strings;
  for (char** e = environ; *e; ++e) env_strings.emplace_back(*e);
  for (auto& e : extra_env) env_strings.push_back(e.find("XDG_CONFIG_HOME=") == 0 ? e + s.folder.string() : e);
  s.pid = spawn_child(argv, ChildStreams{.out = out.string(), .err = std::nullopt}, std::nullopt, &env_strings);
  if (s.pid < 0) fail("cannot start " + argv[0]);

  for (int i = 0; i < 200 && s.port == 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
    const std::string text = read_all(out);
    const auto at = text.find("port=");
    if (at != std::string::npos && text.find('\n', at) != std::string::npos) s.port = std::atoi(text.c_str() + at + 5);
  }
  if (s.port == 0) fail(s.name + " did not report its port");
  return s;
}

void stop_server(const Server& s) {
  ::kill(s.pid, SIGTERM);
  int status = 0;
  ::waitpid(s.pid, &status, 0);
  std::error_code ignored;
  std::filesystem::remove_all(s.folder, ignored);
}

// Fields 3 onwards of /proc/PID/stat ("" when the process is gone).
std::vector<std::string> stat_fields(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  const std::string stat((std::istreambuf_iterator<char>(f)), {});
  std::vector<std::string> out;
  if (stat.rfind(')') == std::string::npos) return out;
  std::istringstream fields(stat.substr(stat.rfind(')') + 2));
  for (std::string field; fields >> field;) out.push_back(field);
  return out;
}

// The server's process and its children (a cluster's workers).
std::vector<pid_t> process_tree(pid_t pid) {
  std::vector<pid_t> out{pid};
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const pid_t child = std::atoi(entry.path().filename().c_str());
    if (child <= 0) continue;
    const std::vector<std::string> f = stat_fields(child);
    if (f.size() > 1 && std::atoi(f[1].c_str()) == pid) out.push_back(child);
  }
  return out;
}

// CPU seconds the server's processes have used so far (utime + stime).
double cpu_seconds_of(pid_t pid) {
  long long ticks = 0;
  for (const pid_t p : process_tree(pid)) {
    const std::vector<std::string> f = stat_fields(p);
    if (f.size() > 12) ticks += std::atoll(f[11].c_str()) + std::atoll(f[12].c_str());
  }
  return ticks / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// The sum of the peak resident memory (VmHWM) of the server's processes, in MiB.
double peak_rss_mib_of(pid_t pid) {
  double kib = 0;
  for (const pid_t p : process_tree(pid)) {
    std::ifstream f("/proc/" + std::to_string(p) + "/status");
    for (std::string line; std::getline(f, line);)
      if (line.rfind("VmHWM:", 0) == 0) kib += std::atof(line.c_str() + 6);
  }
  return kib / 1024;
}

double cpu_seconds_of_self() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_utime.tv_sec + u.ru_stime.tv_sec + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

struct Result {
  double round_trips_per_second = 0;
  double p50_us = 0, p99_us = 0;
  double client_cpu = 0;  // the load client's CPU seconds per wall second (1.0 = one core)
};

// One run: `clients` connections, each doing round trips until the deadline or the cap.
Result run_load(std::uint16_t port, int clients, std::chrono::milliseconds measure, std::uint64_t cap) {
  std::latch connected(clients);  // every client has finished its handshake
  std::latch go(1);               // the clock is set: start
  std::vector<std::vector<std::uint32_t>> latencies(clients);
  std::atomic<bool> failed{false};
  steady::time_point begin, end;  // written before `go` releases the clients
  std::vector<std::thread> threads;
  for (int i = 0; i < clients; ++i) {
    threads.emplace_back([&, i] {
      bool arrived = false;
      try {
        asio::io_context ioc;
        websocket::stream<tcp::socket> ws(ioc);
        ws.next_layer().connect(tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), port));
        ws.next_layer().set_option(tcp::no_delay(true));
        ws.handshake("127.0.0.1", "/");
        ws.text(true);
        ws.auto_fragment(false);
        const std::string message(kMessageBytes, 'm');
        boost::beast::flat_buffer reply;
        auto& mine = latencies[i];
        mine.reserve(1 << 20);
        arrived = true;
        connected.count_down();
        go.wait();
        for (std::uint64_t n = 0; n < cap; ++n) {
          const auto sent = steady::now();
          if (sent >= end) break;
          ws.write(asio::buffer(message));
          ws.read(reply);
          const auto got = steady::now();
          if (reply.size() != kMessageBytes + 6) throw std::runtime_error("wrong echo size");
          reply.consume(reply.size());
          if (sent >= begin) mine.push_back(static_cast<std::uint32_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(got - sent).count()));
        }
        ws.close(websocket::close_code::normal);
      } catch (const std::exception& e) {
        std::fprintf(stderr, "client %d: %s\n", i, e.what());
        failed = true;
        if (!arrived) connected.count_down();
      }
    });
  }
  connected.wait();
  begin = steady::now() + kWarmUp;
  end = begin + measure;
  const double cpu_before = cpu_seconds_of_self();
  go.count_down();
  for (auto& t : threads) t.join();
  const double cpu_used = cpu_seconds_of_self() - cpu_before;
  if (failed) fail("a client failed");

  std::vector<std::uint32_t> all;
  for (auto& v : latencies) all.insert(all.end(), v.begin(), v.end());
  if (all.empty()) fail("no round trip completed");
  Result r;
  r.round_trips_per_second = all.size() / std::chrono::duration<double>(measure).count();
  auto pick = [&](double q) {
    auto it = all.begin() + static_cast<std::ptrdiff_t>(q * (all.size() - 1));
    std::nth_element(all.begin(), it, all.end());
    return *it / 1000.0;
  };
  r.p50_us = pick(0.50);
  r.p99_us = pick(0.99);
  r.client_cpu = cpu_used / std::chrono::duration<double>(measure + kWarmUp).count();
  return r;
}

std::string self_folder() {
  char buf[4096];
  const ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) fail("cannot find my own folder");
  buf[n] = 0;
  return std::filesystem::path(buf).parent_path().string();
}

}  // namespace

int main(int argc, char** argv) {
  const auto seconds = argc > 1 ? std::atof(argv[1]) : 3.0;
  const std::uint64_t cap = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 2000000;
  if (seconds <= 0 || seconds > 60 || cap == 0) fail("usage: bench_daemon_echo [seconds per run, up to 60] [max round trips per client]");
  const std::chrono::milliseconds measure(static_cast<long>(seconds * 1000));
  std::signal(SIGPIPE, SIG_IGN);

  const std::string daemon = self_folder() + "/vyr_daemon";
  Server servers[] = {
      start_server("vyr_daemon", {daemon}, {"XDG_CONFIG_HOME=", "NO_COLOR=1"}),
      start_server("ws", {VYR_NODE, VYR_WS_ECHO_SERVER}, {}),
      start_server("ws cluster", {VYR_NODE, VYR_WS_ECHO_SERVER, "--cluster"}, {}),
  };
  constexpr int kServers = sizeof servers / sizeof servers[0];

  std::printf("Echo round trips on 127.0.0.1: %zu-byte text messages, %.1f s per run after %lld ms of warm-up,\n"
              "each client sending its next message once the echo of the last has come back.\n"
              "Load client: Beast, one thread per connection, the same against every server.\n\n",
              kMessageBytes, seconds, static_cast<long long>(kWarmUp.count()));
  std::printf("%-8s %-11s %14s %10s %10s %12s %12s\n", "clients", "server", "round trips/s", "p50 us", "p99 us",
              "server cpu", "client cpu");
  for (const int clients : {1, 50, 500}) {
    Result results[kServers];
    for (int s = 0; s < kServers; ++s) {
      const double server_cpu_before = cpu_seconds_of(servers[s].pid);
      results[s] = run_load(servers[s].port, clients, measure, cap);
      const double server_cpu = (cpu_seconds_of(servers[s].pid) - server_cpu_before) /
                                std::chrono::duration<double>(measure + kWarmUp).count();
      const Result& r = results[s];
      std::printf("%-8d %-11s %14.0f %10.1f %10.1f %11.2fx %11.2fx\n", clients, servers[s].name.c_str(),
                  r.round_trips_per_second, r.p50_us, r.p99_us, server_cpu, r.client_cpu);
    }
    for (int s = 1; s < kServers; ++s)
      std::printf("%-8s %-11s %13.2fx %9.2fx %9.2fx   (vyr_daemon / %s)\n", "", "ratio",
                  results[0].round_trips_per_second / results[s].round_trips_per_second,
                  results[0].p50_us / results[s].p50_us, results[0].p99_us / results[s].p99_us, servers[s].name.c_str());
    std::printf("\n");
  }
  std::printf("peak RSS of each server over all runs (a cluster: its processes summed):");
  for (const Server& s : servers) std::printf("  %s %.1f MiB", s.name.c_str(), peak_rss_mib_of(s.pid));
  std::printf("\n");
  for (const Server& s : servers) stop_server(s);
  std::printf("cpu: CPU seconds per wall second (1.00x = one core busy); this machine has %u cores.\n",
              std::thread::hardware_concurrency());
  return 0;
}
