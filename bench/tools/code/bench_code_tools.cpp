// Side-by-side timings of the code tools against the programs people reach for otherwise (the line
// diff has its own, bench_line_diff.py):
//   bench_code_tools index TREE QUERY...   build_code_index vs `ctags -R`; search_code_index vs `rg -i -l -F`
//   bench_code_tools status FILES          git_status_of_repo vs `git status --porcelain` (and with
//                                          --ignored --untracked-files=all, libgit2's default listing)
// Each figure is the median of several runs; outside programs are timed from spawn to exit.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "base/log.h"
#include "tools/code/code_index.h"
#include "tools/code/git_tools.h"

namespace {

namespace fs = std::filesystem;
using namespace vyr;
using namespace vyr::code_tools;
using Clock = std::chrono::steady_clock;

double median_ms(int runs, const std::function<void()>& f) {
  std::vector<double> t;
  for (int i = 0; i < runs; ++i) {
    const auto start = Clock::now();
    f();
    t.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
  }
  std::sort(t.begin(), t.end());
  return t[t.size() / 2];
}

void run_or_die(const std::string& program, std::vector<std::string> args, const std::optional<std::string>& cwd,
                const Environment& env = std::nullopt, bool any_status = false) {
  const ProcessResult r = run_process({.program = program, .args = std::move(args), .env = env, .cwd = cwd});
  if (!r.ran() || (!any_status && r.status != 0)) {
    std::fprintf(stderr, "%s failed: %s\n", program.c_str(), r.err.c_str());
    std::exit(1);
  }
}

void row(const char* what, double ours, const char* other_name, double other) {
  std::printf("%-44s ours %9.2f ms   %-34s %9.2f ms   ratio %.2fx\n", what, ours, other_name, other, ours / other);
}

int bench_index(const std::string& tree, const std::vector<std::string>& queries) {
  const int runs = 7;
  const double ours = median_ms(runs, [&] {
    if (!build_code_index(tree, std::nullopt).ok()) std::exit(1);
  });
  const double ctags = median_ms(runs, [&] {
    run_or_die("ctags", {"-R", "--languages=Rust,TypeScript,JavaScript,Python", "-f", "/dev/null", tree}, std::nullopt);
  });
  auto summary = build_code_index(tree, std::nullopt);
  std::printf("tree %s: %llu files, %llu symbols\n", tree.c_str(),
              static_cast<unsigned long long>(summary.value().files_scanned),
              static_cast<unsigned long long>(summary.value().symbols_found));
  row("index (walk, read, symbols)", ours, "ctags -R (same languages)", ctags);
  for (const std::string& q : queries) {
    std::size_t files = 0;
    const double search = median_ms(15, [&] {
      auto r = search_code_index(q, 100000);
      files = r.value().matching_files.size();
    });
    const double rg = median_ms(15, [&] {
      run_or_die("rg", {"-i", "-l", "-F", "-g", "*.rs", "-g", "*.ts", "-g", "*.tsx", "-g", "*.js", "-g", "*.jsx", "-g",
                        "*.py", "--no-ignore", "--hidden", "--", q, tree},
                 std::nullopt, std::nullopt, true);
    });
    const std::string label = "search \"" + q + "\" (" + std::to_string(files) + " files)";
    row(label.c_str(), search, "rg -i -l -F (reads from disk)", rg);
  }
  return 0;
}

int bench_status(int files) {
  const fs::path repo = fs::temp_directory_path() / "vyr-bench-status";
  fs::remove_all(repo);
  fs::create_directories(repo);
  const std::string home = (repo / ".home").string();
  const Environment env = std::vector<std::string>{"PATH=/usr/bin:/bin", "HOME=" + home, "GIT_CONFIG_NOSYSTEM=1",
                                                   "GIT_AUTHOR_NAME=b", "GIT_AUTHOR_EMAIL=b@x", "GIT_COMMITTER_NAME=b",
                                                   "GIT_COMMITTER_EMAIL=b@x"};
  const std::string r = repo.string();
  run_or_die("git", {"init", "-q", "-b", "main"}, r, env);
  std::ofstream(repo / ".gitignore") << "build/\n.home/\n";
  const auto old = fs::file_time_type::clock::now() - std::chrono::hours(1);
  for (int i = 0; i < files; ++i) {
    const fs::path p = repo / ("dir" + std::to_string(i % 200)) / ("file" + std::to_string(i) + ".txt");
    fs::create_directories(p.parent_path());
    std::ofstream(p) << "content " << i << "\n";
    fs::last_write_time(p, old);
  }
  fs::create_directories(repo / "build");
  std::ofstream(repo / "build" / "out.o") << "x";
  run_or_die("git", {"add", "-A"}, r, env);
  run_or_die("git", {"commit", "-q", "-m", "fixture"}, r, env);
  run_or_die("git", {"update-index", "--refresh", "-q"}, r, env, true);  // no racily clean entries left
  for (int i = 0; i < files; i += 100) std::ofstream(repo / ("dir" + std::to_string(i % 200)) / ("file" + std::to_string(i) + ".txt")) << "changed\n";
  std::size_t count = 0;
  const double ours = median_ms(9, [&] { count = git_status_of_repo(r).value()["count"].get<std::size_t>(); });
  const double porcelain = median_ms(9, [&] { run_or_die("git", {"status", "--porcelain"}, r, env); });
  const double all = median_ms(9, [&] { run_or_die("git", {"status", "--porcelain", "--ignored", "--untracked-files=all"}, r, env); });
  std::printf("repository of %d files, %zu status entries\n", files, count);
  row("git_status (libgit2)", ours, "git status --porcelain", porcelain);
  row("git_status (libgit2)", ours, "... --ignored --untracked-files=all", all);
  fs::remove_all(repo);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  vyr::log::init(false, vyr::log::Level::Warn);
  const std::vector<std::string> args(argv + 1, argv + argc);
  if (args.size() >= 2 && args[0] == "index") return bench_index(args[1], std::vector<std::string>(args.begin() + 2, args.end()));
  if (args.size() == 2 && args[0] == "status") return bench_status(std::stoi(args[1]));
  std::fprintf(stderr, "usage: bench_code_tools index TREE QUERY... | status FILES\n");
  return 2;
}
