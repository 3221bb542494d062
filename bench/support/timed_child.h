// What the benchmarks that start programs share: a child started with its streams in files, and, for
// those that set our code against an outside program process against process, a child timed from
// spawn to exit with its peak resident memory, first and warm runs, the program's own path (it runs
// itself as the child that stands for our side).
#pragma once

#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

extern char** environ;

namespace vyr::bench {

struct ChildRun {
  double ms = 0;            // spawn to exit (reaped)
  double peak_rss_mib = 0;  // the child's ru_maxrss
  int status = -1;          // exit status, or -1 when it could not start or was killed
};

// Where a child's standard streams go: a path each (opened for reading or writing, created 0600),
// or none to share this process's.
struct ChildStreams {
  std::optional<std::string> in = "/dev/null";
  std::optional<std::string> out = "/dev/null";
  std::optional<std::string> err = "/dev/null";
};

// Starts argv[0] (looked up on the PATH) with argv, in cwd when given, with env when given (else this
// process's environment) and the given streams; the child's pid, or -1 when it could not start.
inline pid_t spawn_child(const std::vector<std::string>& argv, const ChildStreams& streams = {},
                         const std::optional<std::string>& cwd = std::nullopt,
                         const std::vector<std::string>* env = nullptr) {
  std::vector<std::string> args_copy = argv, env_copy = env ? *env : std::vector<std::string>{};
  std::vector<char*> args, envp;
  for (auto& a : args_copy) args.push_back(a.data());
  args.push_back(nullptr);
  for (auto& e : env_copy) envp.push_back(e.data());
  envp.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (streams.in) posix_spawn_file_actions_addopen(&actions, 0, streams.in->c_str(), O_RDONLY, 0);
  if (streams.out) posix_spawn_file_actions_addopen(&actions, 1, streams.out->c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  if (streams.err) posix_spawn_file_actions_addopen(&actions, 2, streams.err->c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  if (cwd) posix_spawn_file_actions_addchdir_np(&actions, cwd->c_str());
  pid_t pid = 0;
  const int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), env ? envp.data() : environ);
  posix_spawn_file_actions_destroy(&actions);
  return rc == 0 ? pid : -1;
}

// Runs argv as spawn_child does, stdin from /dev/null, stdout to out_path, stderr dropped; waits for
// it.
inline ChildRun run_timed(const std::vector<std::string>& argv, const std::optional<std::string>& cwd = std::nullopt,
                          const std::vector<std::string>* env = nullptr, const char* out_path = "/dev/null") {
  ChildRun run;
  const auto start = std::chrono::steady_clock::now();
  const pid_t pid = spawn_child(argv, ChildStreams{.out = out_path}, cwd, env);
  if (pid < 0) return run;
  int status = 0;
  rusage usage{};
  while (::wait4(pid, &status, 0, &usage) < 0)
    if (errno != EINTR) return run;
  run.ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  run.peak_rss_mib = usage.ru_maxrss / 1024.0;
  run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return run;
}

// This program's own path (to run itself as the child that stands for our side).
inline std::string self_path() {
  char buf[4096];
  const ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) std::exit(1);
  return std::string(buf, static_cast<std::size_t>(n));
}

// The number of lines of a child's output file.
inline std::size_t lines_of(const std::string& path) {
  std::ifstream f(path);
  std::size_t n = 0;
  for (std::string line; std::getline(f, line);) ++n;
  return n;
}

// The first run and the median of the warm ones after it.
struct Timings {
  ChildRun first;
  double median_ms = 0;
  double peak_rss_mib = 0;  // the highest of all runs
};

template <class Run>
Timings first_and_median(int warm_runs, Run run) {
  Timings t;
  t.first = run();
  t.peak_rss_mib = t.first.peak_rss_mib;
  std::vector<double> ms;
  for (int i = 0; i < warm_runs; ++i) {
    const ChildRun r = run();
    ms.push_back(r.ms);
    if (r.peak_rss_mib > t.peak_rss_mib) t.peak_rss_mib = r.peak_rss_mib;
  }
  std::sort(ms.begin(), ms.end());
  t.median_ms = ms.empty() ? t.first.ms : ms[ms.size() / 2];
  return t;
}

}  // namespace vyr::bench
