// Measures what the browser bridge adds to a navigate plus an extraction of a local page: each
// round runs navigate_page + extract_page_content through the bridge (five exchanges on one
// bridge process), then asks one plain Node process to make the same playwright-core calls on the
// same kind of page with the same Chromium flags (goto, title, url, innerText, twice, then
// evaluate). Both sides are warmed first; the two alternate within one run.
//
//   bench_browser [rounds]      (default 50, after 5 warm-up rounds)
//
// Prints the median and p90 of both and their ratio. The logger writes to /dev/null.
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "app/app_state.h"
#include "base/io.h"
#include "base/log.h"
#include "connectors/browser/bridge_protocol.h"
#include "connectors/browser/browser_session.h"
#include "platform/executable.h"
#include "platform/process.h"
#include "tests/support/http_server.h"

namespace {

using Clock = std::chrono::steady_clock;

double percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  const auto index = static_cast<std::size_t>(p * static_cast<double>(v.size() - 1) + 0.5);
  return v[std::min(index, v.size() - 1)];
}

const char* kPage = R"(<!doctype html><html><head><title>Bench page</title></head><body>
<h1>Orders</h1><p>Lines of a purchase order, enough text for a preview.</p>
<ul><li>Line 1: 10 units</li><li>Line 2: 20 units</li><li>Line 3: 30 units</li></ul></body></html>)";

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 50;
  constexpr int kWarmUp = 5;
  const int null_fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  vyr::log::init(false, vyr::log::Level::Info);
  vyr::log::set_log_fd(null_fd);

  vyr::test::HttpServer server;
  server.set_default(vyr::test::Reply::full(200, kPage, {{"Content-Type", "text/html"}}));
  const std::string url = server.url("/page");

  auto dir = vyr::executable_dir();
  if (!dir) {
    std::fprintf(stderr, "bench_browser: %s\n", dir.error().c_str());
    return 1;
  }
  vyr::PipedChildSpec spec;
  spec.program = "node";
  spec.args = {VYR_SOURCE_DIR "/bench/connectors/browser/plain_playwright.js", (dir.value() / "playwright-sidecar").string()};
  vyr::PipedChild plain;
  if (const int err = vyr::start_piped_child(spec, plain); err != 0) {
    std::fprintf(stderr, "bench_browser: cannot start node: %d\n", err);
    return 1;
  }
  vyr::browser::ReplyReader plain_reader(plain.output.get());
  auto plain_round = [&] {
    const auto deadline = Clock::now() + std::chrono::seconds(120);
    if (vyr::write_all_until(plain.input.get(), "go " + url + "\n", deadline) != 0) return false;
    auto line = plain_reader.read_line(deadline);
    return line.ok() && line.value().starts_with("done ");
  };

  vyr::StartedState started = vyr::make_app_state("/nonexistent", vyr::AppConfig{}, vyr::AiBrainConfig{});
  const auto& slot = started.state.browser;
  auto bridge_round = [&] {
    auto nav = vyr::navigate_page(slot, url);
    auto extract = vyr::extract_page_content(slot, url, std::nullopt);
    return nav.ok() && nav.value().success && extract.ok() && extract.value().success;
  };

  std::vector<double> bridge_ms, plain_ms;
  for (int i = 0; i < kWarmUp + rounds; ++i) {
    auto t0 = Clock::now();
    if (!bridge_round()) {
      std::fprintf(stderr, "bench_browser: a round through the bridge failed\n");
      return 1;
    }
    auto t1 = Clock::now();
    if (!plain_round()) {
      std::fprintf(stderr, "bench_browser: a plain round failed\n");
      return 1;
    }
    auto t2 = Clock::now();
    if (i < kWarmUp) continue;
    bridge_ms.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
    plain_ms.push_back(std::chrono::duration<double, std::milli>(t2 - t1).count());
  }

  const double bridge_median = percentile(bridge_ms, 0.5), plain_median = percentile(plain_ms, 0.5);
  std::printf("navigate + extract of a local page, %d rounds\n", rounds);
  std::printf("  through the bridge:   median %.2f ms, p90 %.2f ms\n", bridge_median, percentile(bridge_ms, 0.9));
  std::printf("  plain playwright-core: median %.2f ms, p90 %.2f ms\n", plain_median, percentile(plain_ms, 0.9));
  std::printf("  ratio of medians: %.3f (%+.1f%% added)\n", bridge_median / plain_median,
              (bridge_median / plain_median - 1.0) * 100.0);

  plain.input.reset();  // the plain script ends at the end of its input
  int raw = 0;
  ::waitpid(plain.pid, &raw, 0);
  return 0;
}
