// Side-by-side timings of the line diff against GNU diff (the code index and git_status have their
// own programs, bench_code_index and bench_git_status):
//   bench_code_tools diff LINES            line diff (ops, hunks, unified text) vs GNU `diff -u`
// Each figure is the median of several runs; outside programs are timed from spawn to exit.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "base/log.h"
#include "platform/path_lookup.h"
#include "platform/process.h"
#include "tools/code/line_diff.h"

namespace {

namespace fs = std::filesystem;
using namespace vyr;
using namespace vyr::code_tools;
using Clock = std::chrono::steady_clock;

// Sorts the `runs` timings and takes the middle one. With 9 runs that is t[4]; with an even count
// it takes the upper of the two middle values.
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

// A run that cannot start always ends the program. A nonzero exit status ends it only when
// any_status is false.
void run_or_die(const std::string& program, std::vector<std::string> args, const std::optional<std::string>& cwd,
                const Environment& env = std::nullopt, bool any_status = false) {
  const ProcessResult r = run_process({.program = program, .args = std::move(args), .env = env, .cwd = cwd});
  if (!r.ran() || (!any_status && r.status != 0)) {
    std::fprintf(stderr, "%s failed: %s\n", program.c_str(), r.err.c_str());
    std::exit(1);
  }
}

// The ratio is ours over theirs, so a figure below 1 means our diff is faster.
void row(const char* what, double ours, const char* other_name, double other) {
  std::printf("%-44s ours %9.2f ms   %-34s %9.2f ms   ratio %.2fx\n", what, ours, other_name, other, ours / other);
}

// Builds two texts of `lines` lines each from a generator seeded with 7, so every run sees the
// same input. Each line draws twice: once for its number and once for the 1-in-100 choice that
// replaces the line in b.
int bench_diff(int lines) {
  std::mt19937 rng(7);
  std::string a, b;
  for (int i = 0; i < lines; ++i) {
    // The random operand keeps lines from repeating, so the diff cannot pair a line with some
    // distant copy of itself.
    const std::string line = "    value_" + std::to_string(i) + " = compute(" + std::to_string(rng() % 100000) + ");\n";
    a += line;
    b += (rng() % 100 == 0) ? "    changed_" + std::to_string(i) + " = other();\n" : line;
  }
  const fs::path dir = fs::temp_directory_path() / "vyr-bench-diff";
  fs::create_directories(dir);
  // The files are written in binary so that GNU diff reads exactly the bytes that our diff gets in
  // memory.
  std::ofstream(dir / "a.txt", std::ios::binary) << a;
  std::ofstream(dir / "b.txt", std::ios::binary) << b;
  std::size_t size = 0;
  // The first lambda sets size and the second adds to it, so both results are used.
  const double ours = median_ms(9, [&] { size = unified_diff_text(a, b, std::nullopt).size(); });
  const double full = median_ms(9, [&] { size += compute_diff(a, b, std::nullopt).hunks.size(); });
  const double gnu = median_ms(9, [&] {
    // any_status is true because diff exits 1 whenever the files differ, which they do here.
    run_or_die("diff", {"-u", (dir / "a.txt").string(), (dir / "b.txt").string()}, std::nullopt, std::nullopt, true);
  });
  std::printf("%d lines, 1%% changed\n", lines);
  row("diff: ops, hunks, unified text", ours, "diff -u (spawn to exit)", gnu);
  row("diff: with the structured hunks too", full, "diff -u (spawn to exit)", gnu);
  fs::remove_all(dir);
  // Exits 0 when the diffs produced output and 1 when they produced none.
  return size == 0;
}

}  // namespace

int main(int argc, char** argv) {
  vyr::log::init(false, vyr::log::Level::Warn);
  const std::vector<std::string> args(argv + 1, argv + argc);
  if (args.size() == 2 && args[0] == "diff") return bench_diff(std::stoi(args[1]));
  std::fprintf(stderr, "usage: bench_code_tools diff LINES\n");
  return 2;
}
