// The code index and its search against the programs people reach for otherwise, on one large tree:
// the index run as a process (spawn, walk, read, symbols, exit) against `ctags -R` over the same
// languages, and the index's memory (RSS growth of that process against the source bytes it
// keeps); then each search of the built index, in this process where the index lives, against
// `rg -i -F -l` over the same file kinds, on one core (-j1) and on all. First call and warm median.
//
//   bench_code_index TREE QUERY...
//   bench_code_index --once TREE KEPT_MIB   (internal) one index run, then its figures on stdout
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/log.h"
#include "base/text.h"
#include "bench/support/timed_child.h"
#include "tools/code/code_index.h"

namespace {

namespace fs = std::filesystem;
using namespace vyr;
using Clock = std::chrono::steady_clock;
using vyr::bench::ChildRun;
using vyr::bench::Timings;

constexpr const char* kExtensions[] = {".rs", ".ts", ".tsx", ".js", ".jsx", ".py"};

double rss_mib() {
  std::ifstream f("/proc/self/status");
  for (std::string line; std::getline(f, line);)
    if (line.rfind("VmRSS:", 0) == 0) return std::atof(line.c_str() + 6) / 1024.0;
  return 0;
}

std::string slurp(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  std::ostringstream s;
  s << f.rdbuf();
  return s.str();
}

// Bytes of the files the default patterns take, and of what the index keeps of them (valid UTF-8,
// cut at 100,000 characters).
struct SourceBytes {
  std::size_t files = 0;
  double total_mib = 0, kept_mib = 0;
};

SourceBytes source_bytes(const std::string& tree) {
  SourceBytes s;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(tree, fs::directory_options::skip_permission_denied, ec);
       it != fs::recursive_directory_iterator(); it.increment(ec)) {
    if (ec || !it->is_regular_file(ec)) continue;
    const std::string name = it->path().filename().string();
    bool wanted = false;
    for (const char* ext : kExtensions)
      wanted = wanted || (name.size() >= std::strlen(ext) && name.compare(name.size() - std::strlen(ext), std::string::npos, ext) == 0);
    if (!wanted) continue;
    const std::string bytes = slurp(it->path());
    ++s.files;
    s.total_mib += bytes.size() / 1048576.0;
    if (is_valid_utf8(bytes)) s.kept_mib += first_code_points(bytes, code::kMaxIndexedChars).size() / 1048576.0;
  }
  return s;
}

void row(const std::string& who, double first, double median, double peak_rss, double ours_median) {
  std::printf("  %-50s first %9.1f ms   median %9.1f ms", who.c_str(), first, median);
  if (peak_rss > 0) std::printf("   peak RSS %7.1f MiB", peak_rss);
  std::printf("   ours/this %.2fx\n", ours_median / median);
}

int run_bench(const std::string& tree, const std::vector<std::string>& queries) {
  const SourceBytes source = source_bytes(tree);
  std::printf("tree %s: %zu files of the default patterns, %.1f MiB (%.1f MiB kept by the index)\n", tree.c_str(),
              source.files, source.total_mib, source.kept_mib);

  const fs::path out = fs::temp_directory_path() / ("vyr-bench-index-out-" + std::to_string(::getpid()));
  const int warm = 3;
  const Timings ours = vyr::bench::first_and_median(warm, [&] { return vyr::bench::run_timed({vyr::bench::self_path(), "--once", tree, std::to_string(source.kept_mib)}, std::nullopt, nullptr, out.c_str()); });
  const std::string figures = slurp(out);
  const Timings ctags = vyr::bench::first_and_median(warm, [&] {
    return vyr::bench::run_timed({"ctags", "-R", "--languages=Rust,TypeScript,JavaScript,Python", "-f", "/dev/null", tree});
  });
  std::printf("index run, as processes (%s)\n", figures.empty() ? "no figures\n" : figures.substr(0, figures.size() - 1).c_str());
  row("index_codebase (walk, read, symbols)", ours.first.ms, ours.median_ms, ours.peak_rss_mib, ours.median_ms);
  row("ctags -R (same languages)", ctags.first.ms, ctags.median_ms, ctags.peak_rss_mib, ours.median_ms);

  // rg runs before this process holds an index: a child's peak RSS counts its parent's at the spawn.
  struct RgFigures {
    Timings timings;
    std::size_t files = 0;
  };
  std::vector<RgFigures> rg_runs;
  for (const std::string& q : queries) {
    for (const bool one_core : {true, false}) {
      std::vector<std::string> argv{"rg", "-i", "-F", "-l", "--no-ignore", "--hidden"};
      if (one_core) argv.push_back("-j1");
      for (const char* ext : kExtensions) argv.insert(argv.end(), {"-g", std::string("*") + ext});
      argv.insert(argv.end(), {"--", q, tree});
      RgFigures f;
      f.timings = vyr::bench::first_and_median(9, [&] { return vyr::bench::run_timed(argv, std::nullopt, nullptr, out.c_str()); });
      f.files = vyr::bench::lines_of(out);
      rg_runs.push_back(f);
    }
  }

  if (!code::build_code_index(tree, std::nullopt).ok()) return 1;
  std::printf("search of the built index in this process (all matching files listed), against rg as a process\n");
  for (std::size_t n = 0; n < queries.size(); ++n) {
    const std::string& q = queries[n];
    std::size_t files = 0;
    std::vector<double> ms;
    double first = 0;
    for (int i = 0; i < 10; ++i) {
      const auto start = Clock::now();
      auto r = code::search_code_index(q, 1000000);
      const double t = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
      files = r.value().matching_files.size();
      if (i == 0) first = t;
      else ms.push_back(t);
    }
    std::sort(ms.begin(), ms.end());
    const double median = ms[ms.size() / 2];
    std::printf(" query \"%s\"\n", q.c_str());
    row("search_codebase (" + std::to_string(files) + " files)", first, median, 0, median);
    for (const bool one_core : {true, false}) {
      const RgFigures& f = rg_runs[2 * n + (one_core ? 0 : 1)];
      row(std::string(one_core ? "rg -j1 -i -F -l" : "rg -i -F -l (all cores)") + " (" + std::to_string(f.files) + " files)",
          f.timings.first.ms, f.timings.median_ms, f.timings.peak_rss_mib, median);
    }
  }
  fs::remove(out);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  vyr::log::init(false, vyr::log::Level::Warn);
  const std::vector<std::string> args(argv + 1, argv + argc);
  if (args.size() == 3 && args[0] == "--once") {
    const double before = rss_mib();
    auto summary = code::build_code_index(args[1], std::nullopt);
    if (!summary.ok()) return 1;
    const double growth = rss_mib() - before;
    const double kept = std::atof(args[2].c_str());
    std::printf("%llu files, %llu symbols; RSS growth %.1f MiB = %.2fx the %.1f MiB kept\n",
                static_cast<unsigned long long>(summary.value().files_scanned),
                static_cast<unsigned long long>(summary.value().symbols_found), growth, growth / kept, kept);
    std::fflush(stdout);
    std::_Exit(0);  // the index is not torn down: a process keeps it until it ends
  }
  if (args.size() < 2) {
    std::fprintf(stderr, "usage: bench_code_index TREE QUERY...\n");
    return 2;
  }
  std::printf("%u cores\n", std::thread::hardware_concurrency());
  return run_bench(args[0], std::vector<std::string>(args.begin() + 1, args.end()));
}
