// git_status_of_repo against `git status`, process against process: a fresh program that opens the
// repository, takes the status list and writes the JSON answer, against git writing its porcelain
// listing of the same entries (`--ignored --untracked-files=all`, what libgit2's default status
// lists), on one core (`-c core.preloadIndex=false`) and on all cores (git's default). The first
// run and the warm median of each, with peak RSS. Beside it, what it costs to start git and npm as
// the desktop starts them for a command (to end with the program: vfork, the parent-death signal,
// listed for the orderly end) against a plain start (posix_spawn), the two ways alternated run by
// run in one process, which may first take on the desktop's memory (a fork would copy its page
// tables).
//
//   bench_git_status FILES...            a repository of FILES files per run, made in /tmp
//   bench_git_status --starts FILES MIB  the starts, on such a repository, in a process holding MIB MiB
//   bench_git_status --once REPO         (internal) one status answer on stdout
//   bench_git_status --phases REPO       (internal) where libgit2's time goes, on stdout
#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <git2.h>

#include "base/log.h"
#include "bench/support/timed_child.h"
#include "platform/process.h"
#include "tools/code/git_tools.h"

namespace {

namespace fs = std::filesystem;
using namespace vyr;
using vyr::bench::ChildRun;
using vyr::bench::Timings;

void run_or_die(std::vector<std::string> args, const std::string& cwd, const std::vector<std::string>& env) {
  const ProcessResult r = run_process({.program = "git", .args = std::move(args), .env = env, .cwd = cwd});
  if (!r.ran() || r.status != 0) {
    std::fprintf(stderr, "git failed: %s\n", r.err.c_str());
    std::exit(1);
  }
}

// libgit2's steps of one status list, each timed alone in a fresh process: the library set-up, the
// index load, HEAD against the index, the index against the working folder.
void phases(const std::string& repo) {
  using Clock = std::chrono::steady_clock;
  const auto ms = [](Clock::time_point since) { return std::chrono::duration<double, std::milli>(Clock::now() - since).count(); };
  auto t = Clock::now();
  git_libgit2_init();
  const double init = ms(t);
  git_repository* r = nullptr;
  if (git_repository_open(&r, repo.c_str()) != 0) std::exit(1);
  t = Clock::now();
  git_index* index = nullptr;
  git_repository_index(&index, r);
  const double load = ms(t);
  git_status_options opts = GIT_STATUS_OPTIONS_INIT;
  opts.flags = GIT_STATUS_OPT_DEFAULTS;
  git_status_list* list = nullptr;
  opts.show = GIT_STATUS_SHOW_INDEX_ONLY;
  t = Clock::now();
  git_status_list_new(&list, r, &opts);
  const double head_to_index = ms(t);
  git_status_list_free(list);
  opts.show = GIT_STATUS_SHOW_WORKDIR_ONLY;
  t = Clock::now();
  git_status_list_new(&list, r, &opts);
  const double index_to_workdir = ms(t);
  git_status_list_free(list);
  std::printf("libgit2 init %.1f ms, index load %.1f ms, HEAD to index %.1f ms, index to working folder %.1f ms\n", init,
              load, head_to_index, index_to_workdir);
  git_index_free(index);
  git_repository_free(r);
}

void row(const char* who, const Timings& t, double ours_median) {
  std::printf("  %-58s first %8.1f ms   median %8.1f ms   peak RSS %7.1f MiB   ours/this %.2fx\n", who, t.first.ms,
              t.median_ms, t.peak_rss_mib, ours_median / t.median_ms);
}

// git's environment for a repository made at repo.
std::vector<std::string> git_env(const fs::path& repo) {
  return {"PATH=/usr/bin:/bin",    "HOME=" + (repo / ".home").string(),
          "GIT_CONFIG_NOSYSTEM=1", "GIT_AUTHOR_NAME=b",
          "GIT_AUTHOR_EMAIL=b@x",  "GIT_COMMITTER_NAME=b",
          "GIT_COMMITTER_EMAIL=b@x"};
}

// Makes a committed repository of `files` files at repo, then changes some and adds some.
void make_repo(const fs::path& repo, int files, const std::vector<std::string>& env) {
  fs::remove_all(repo);
  fs::create_directories(repo);
  const std::string r = repo.string();
  run_or_die({"init", "-q", "-b", "main"}, r, env);
  std::ofstream(repo / ".gitignore") << "build/\n.home/\n";
  const auto old = fs::file_time_type::clock::now() - std::chrono::hours(1);
  // 200 folders of files; every 100th file then changed, every 250th new and untracked, one
  // ignored build folder.
  for (int i = 0; i < files; ++i) {
    const fs::path p = repo / ("dir" + std::to_string(i % 200)) / ("file" + std::to_string(i) + ".txt");
    if (i < 200) fs::create_directories(p.parent_path());
    std::ofstream(p) << "content " << i << "\n";
    fs::last_write_time(p, old);
  }
  fs::create_directories(repo / "build");
  std::ofstream(repo / "build" / "out.o") << "x";
  run_or_die({"add", "-A"}, r, env);
  run_or_die({"commit", "-q", "-m", "fixture"}, r, env);
  run_or_die({"update-index", "--refresh", "-q"}, r, env);  // no racily clean entries left
  for (int i = 0; i < files; i += 100)
    std::ofstream(repo / ("dir" + std::to_string(i % 200)) / ("file" + std::to_string(i) + ".txt")) << "changed\n";
  for (int i = 0; i < files; i += 250) std::ofstream(repo / ("dir" + std::to_string(i % 200)) / ("new" + std::to_string(i) + ".txt")) << "new\n";
}

int run_bench(int files) {
  const fs::path repo = fs::temp_directory_path() / ("vyr-bench-status-" + std::to_string(::getpid()));
  const std::vector<std::string> env = git_env(repo);
  const std::string r = repo.string();
  make_repo(repo, files, env);

  const fs::path out = fs::temp_directory_path() / ("vyr-bench-status-out-" + std::to_string(::getpid()));
  const int warm = 9;
  const Timings ours = vyr::bench::first_and_median(warm, [&] { return vyr::bench::run_timed({vyr::bench::self_path(), "--once", r}, r, &env, out.c_str()); });
  std::string answer;
  {
    std::ifstream f(out);
    std::getline(f, answer);
  }
  const std::vector<std::string> listing{"status", "--porcelain", "--ignored", "--untracked-files=all"};
  auto git = [&](bool one_core) {
    std::vector<std::string> argv{"git"};
    if (one_core) argv.insert(argv.end(), {"-c", "core.preloadIndex=false"});
    argv.insert(argv.end(), listing.begin(), listing.end());
    return vyr::bench::first_and_median(warm, [&] { return vyr::bench::run_timed(argv, r, &env, out.c_str()); });
  };
  const Timings one = git(true);
  const std::size_t git_entries = vyr::bench::lines_of(out);
  const Timings all = git(false);
  const auto count_at = answer.find("\"count\":");
  std::printf("repository of %d files: git_status %s entries, git %zu lines\n", files,
              count_at == std::string::npos ? "?" : answer.substr(count_at + 8, answer.find(',', count_at) - count_at - 8).c_str(),
              git_entries);
  row("git_status (libgit2, as a process)", ours, ours.median_ms);
  row("git -c core.preloadIndex=false status --porcelain ... (1 core)", one, ours.median_ms);
  row("git status --porcelain --ignored --untracked-files=all", all, ours.median_ms);
  vyr::bench::run_timed({vyr::bench::self_path(), "--phases", r}, r, &env, out.c_str());
  std::ifstream phase_figures(out);
  std::string line;
  std::getline(phase_figures, line);
  std::printf("  where git_status spends it: %s\n", line.c_str());
  fs::remove(out);
  fs::remove_all(repo);
  return 0;
}

// The median of ms (0 when there are none).
double median_ms(std::vector<double> ms) {
  std::sort(ms.begin(), ms.end());
  return ms.empty() ? 0 : ms[ms.size() / 2];
}

int run_starts(int files, std::size_t ballast_mib) {
  // The desktop's memory, touched page by page so that a fork has its page tables to copy.
  std::vector<char> ballast(ballast_mib << 20);
  for (std::size_t at = 0; at < ballast.size(); at += 4096) ballast[at] = 1;
  const fs::path repo = fs::temp_directory_path() / ("vyr-bench-starts-" + std::to_string(::getpid()));
  const std::vector<std::string> env = git_env(repo);
  make_repo(repo, files, env);
  std::vector<std::string> npm_env = env;
  if (const char* path = std::getenv("PATH")) npm_env[0] = std::string("PATH=") + path;
  struct Case {
    std::string what;
    ProcessSpec spec;
  };
  const std::vector<Case> cases = {
      {"git status --porcelain (" + std::to_string(files) + " files)",
       {.program = "git", .args = {"status", "--porcelain"}, .env = env, .cwd = repo.string()}},
      {"git rev-parse HEAD", {.program = "git", .args = {"rev-parse", "HEAD"}, .env = env, .cwd = repo.string()}},
      {"npm --version", {.program = "npm", .args = {"--version"}, .env = npm_env, .cwd = repo.string()}},
  };
  constexpr int kRounds = 31;
  std::printf("starts of a child for a command, in a process holding %zu MiB: plain (posix_spawn) against ending with "
              "the program (vfork, parent-death signal, listed); medians of %d runs each, the two ways alternated\n",
              ballast_mib, kRounds);
  for (const Case& c : cases) {
    std::vector<double> plain, ending;
    for (int round = 0; round < kRounds * 2 + 2; ++round) {
      ProcessSpec spec = c.spec;
      spec.end_with_program = round % 2 == 1;
      const auto start = std::chrono::steady_clock::now();
      const ProcessResult r = run_process(spec);
      const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
      if (!r.ran() || r.status != 0) {
        std::printf("  %-44s could not run (%s)\n", c.what.c_str(), r.err.c_str());
        break;
      }
      if (round >= 2) (spec.end_with_program ? ending : plain).push_back(ms);  // the first two warm up
    }
    if (plain.empty() || ending.empty()) continue;
    const double p = median_ms(plain), e = median_ms(ending);
    std::printf("  %-44s plain %8.2f ms   ending with the program %8.2f ms   %.3fx\n", c.what.c_str(), p, e, e / p);
  }
  fs::remove_all(repo);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  vyr::log::init(false, vyr::log::Level::Warn);
  const std::vector<std::string> args(argv + 1, argv + argc);
  if (args.size() == 2 && args[0] == "--once") {
    auto answer = vyr::code::git_status_of_repo(args[1]);
    if (!answer.ok()) return 1;
    const std::string text = answer.value().dump() + "\n";
    std::fwrite(text.data(), 1, text.size(), stdout);
    return 0;
  }
  if (args.size() == 3 && args[0] == "--starts") return run_starts(std::stoi(args[1]), std::stoul(args[2]));
  if (args.size() == 2 && args[0] == "--phases") {
    phases(args[1]);
    return 0;
  }
  if (args.empty()) {
    std::fprintf(stderr, "usage: bench_git_status FILES...\n");
    return 2;
  }
  std::printf("%u cores; git on one core and on all; times from spawn to exit\n", std::thread::hardware_concurrency());
  for (const std::string& a : args) run_bench(std::stoi(a));
  return 0;
}
