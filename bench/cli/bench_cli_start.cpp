// Start-to-exit time of `vyr_cli --version` against /bin/true, measured side by side in one run:
// the two commands alternate, so drift in machine load hits both alike. Each sample is one
// posix_spawn + waitpid with stdout and stderr on /dev/null.
//
//   bench_cli_start [iterations] [path to vyr_cli]     (defaults: 2000, the vyr_cli built beside it)
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fcntl.h>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <vector>

extern char** environ;

namespace {

double now_us() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts.tv_sec * 1e6 + ts.tv_nsec / 1e3;
}

// Microseconds from spawn to reaped exit; exits the benchmark if the command fails.
double time_once(const std::vector<const char*>& argv) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  const double start = now_us();
  pid_t pid;
  const int rc = posix_spawn(&pid, argv[0], &actions, nullptr, const_cast<char* const*>(argv.data()), environ);
  int status = 0;
  if (rc == 0) waitpid(pid, &status, 0);
  const double elapsed = now_us() - start;
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0 || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::fprintf(stderr, "%s failed (spawn %d, status %d)\n", argv[0], rc, status);
    std::exit(1);
  }
  return elapsed;
}

struct Summary {
  double median, mean, p10, p90;
};

Summary summarise(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  double sum = 0;
  for (double x : v) sum += x;
  auto at = [&](double q) { return v[static_cast<std::size_t>(q * (v.size() - 1))]; };
  return {at(0.5), sum / v.size(), at(0.1), at(0.9)};
}

}  // namespace

int main(int argc, char** argv) {
  const int iterations = argc > 1 ? std::atoi(argv[1]) : 2000;
  const std::string cli = argc > 2 ? argv[2] : VYR_CLI_PATH;
  if (iterations < 1) {
    std::fprintf(stderr, "usage: %s [iterations] [path to vyr_cli]\n", argv[0]);
    return 2;
  }
  const std::vector<const char*> cli_argv = {cli.c_str(), "--version", nullptr};
  const std::vector<const char*> true_argv = {"/bin/true", nullptr};

  for (int i = 0; i < 50; ++i) {  // warm the page cache and the dynamic loader's files
    time_once(cli_argv);
    time_once(true_argv);
  }
  std::vector<double> cli_us, true_us;
  cli_us.reserve(iterations);
  true_us.reserve(iterations);
  for (int i = 0; i < iterations; ++i) {
    if (i % 2 == 0) {
      cli_us.push_back(time_once(cli_argv));
      true_us.push_back(time_once(true_argv));
    } else {
      true_us.push_back(time_once(true_argv));
      cli_us.push_back(time_once(cli_argv));
    }
  }

  const Summary c = summarise(cli_us), t = summarise(true_us);
  std::printf("start-to-exit, %d runs each, alternating (microseconds)\n", iterations);
  std::printf("%-22s %8s %8s %8s %8s\n", "", "median", "mean", "p10", "p90");
  std::printf("%-22s %8.0f %8.0f %8.0f %8.0f\n", "vyr_cli --version", c.median, c.mean, c.p10, c.p90);
  std::printf("%-22s %8.0f %8.0f %8.0f %8.0f\n", "/bin/true", t.median, t.mean, t.p10, t.p90);
  const double diff = c.median - t.median;
  std::printf("difference of medians: %.0f us (%.2f ms); aim: within 2 ms: %s\n", diff, diff / 1000,
              diff <= 2000 ? "met" : "NOT met");
  return 0;
}
