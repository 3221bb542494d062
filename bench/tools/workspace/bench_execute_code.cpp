// The added cost of execute_code over starting the same interpreter directly. In one process,
// alternates runs of: the command through the dispatcher (argument taking and JSON answer
// included), run_sandboxed_code called directly, and a bare posix_spawnp + waitpid of the same
// argv. Prints the median and p90 of each, and the median added by the command.
//   bench_execute_code [runs per column]   (default 200)
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <vector>

#include "app/app_state.h"
#include "ipc/command_registry.h"
#include "ipc/dispatcher.h"
#include "ipc/worker_pool.h"
#include "tools/workspace/sandbox.h"
#include "tools/workspace/workspace_commands.h"

// The process's own environment, passed to posix_spawnp so the bare child starts as the dispatched
// ones would.
extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// Sends all three standard streams to /dev/null so that writing output costs nothing. The clock
// starts only after the argv and file actions are built and stops after waitpid. The child's exit
// status is ignored; only the elapsed time is returned.
double bare_spawn(const std::vector<std::string>& argv) {
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  const auto start = Clock::now();
  pid_t pid = -1;
  if (posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), environ) != 0) {
    std::fprintf(stderr, "cannot start %s\n", args[0]);
    std::exit(1);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  const double took = ms_since(start);
  posix_spawn_file_actions_destroy(&fa);
  return took;
}

// percentile sorts the samples in place on every call and takes index p × n, capped at n − 1. For
// 200 samples, p = 0.5 gives index 100 and p = 0.9 gives index 180.
struct Column {
  const char* name;
  std::vector<double> samples;
  double percentile(double p) {
    std::sort(samples.begin(), samples.end());
    return samples[std::min(samples.size() - 1, static_cast<std::size_t>(p * static_cast<double>(samples.size())))];
  }
};

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::atoi(argv[1]) : 200;
  auto started = vyr::make_app_state("/nonexistent", vyr::AppConfig{}, vyr::AiBrainConfig{});
  vyr::CommandRegistry registry;
  vyr::register_workspace_commands(registry);
  // The registry is sealed after the workspace commands are registered and before the dispatcher
  // that uses it is built.
  registry.seal();
  vyr::WorkerPool pool{4};
  vyr::Dispatcher dispatcher(registry, started.state, pool);

  struct Language {
    const char* language;
    const char* code;
    std::vector<std::string> argv;
  };
  const Language languages[] = {{"python", "print(1)", {"python3", "-c", "print(1)"}},
                                {"node", "1", {"node", "-e", "1"}}};
  std::printf("%-8s %-22s %10s %10s\n", "language", "column", "median ms", "p90 ms");
  for (const auto& lang : languages) {
    Column command{"execute_code (IPC)", {}}, direct{"run_sandboxed_code", {}}, bare{"bare spawn+wait", {}};
    const nlohmann::json payload = {{"code", lang.code}, {"language", lang.language}, {"workspaceId", "bench"}};
    // Each iteration runs the three columns back to back, so any drift in machine load falls on
    // all of them alike.
    for (int i = 0; i < runs; ++i) {
      auto start = Clock::now();
      const vyr::Answer answer = dispatcher.dispatch("execute_code", payload);
      command.samples.push_back(ms_since(start));
      // A failed answer, or one whose text lacks a success status, stops the benchmark with exit
      // status 1.
      if (!answer.ok || answer.text.find("\"status\":\"success\"") == std::string::npos) {
        std::fprintf(stderr, "execute_code failed: %s\n", answer.text.c_str());
        return 1;
      }
      start = Clock::now();
      (void)vyr::workspace::run_sandboxed_code({lang.code, std::string(lang.language), "bench", std::nullopt});
      direct.samples.push_back(ms_since(start));
      bare.samples.push_back(bare_spawn(lang.argv));
    }
    for (Column* c : {&command, &direct, &bare}) {
      std::printf("%-8s %-22s %10.2f %10.2f\n", lang.language, c->name, c->percentile(0.5), c->percentile(0.9));
    }
    // The difference of the medians, shown again as a share of the bare median. For example, a
    // bare median of 20 ms and a command median of 23 ms print 3.00 ms (15.0%).
    const double added = command.percentile(0.5) - bare.percentile(0.5);
    std::printf("%-8s added by execute_code: %.2f ms (%.1f%%)\n\n", lang.language, added,
                100.0 * added / bare.percentile(0.5));
  }
  return 0;
}
