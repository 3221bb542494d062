// Measures what chat_with_provider adds to one request: the same local server answers at once, and
// each round sends one bare libcurl request (fresh easy handle, the same headers and a body of the
// same size) and one request through the router (fresh handle too: nothing is pooled on either side).
//
//   bench_ai_router [requests]      (default 2000, after 200 warm-up rounds)
//
// Prints the median and p99 latency of both, the router's requests per second and the added median
// latency. The logger writes to /dev/null.
#include <curl/curl.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "ai_brain/chat_router.h"
#include "net/http_client.h"
#include "base/log.h"
#include "tests/support/http_server.h"

namespace {

using Clock = std::chrono::steady_clock;

size_t keep(char* data, size_t size, size_t count, void* user) {
  static_cast<std::string*>(user)->append(data, size * count);
  return size * count;
}

// One request of the router's shape, with nothing of the router around it.
bool bare_request(const std::string& url, const std::string& body) {
  CURL* h = curl_easy_init();
  if (!h) return false;
  curl_slist* headers = nullptr;
  headers = curl_slist_append(headers, "Authorization: Bearer K");
  headers = curl_slist_append(headers, "Content-Type: application/json");
  headers = curl_slist_append(headers, "Expect:");
  std::string reply;
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, 30000L);
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  curl_easy_setopt(h, CURLOPT_POSTFIELDS, body.data());
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &keep);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &reply);
  const CURLcode rc = curl_easy_perform(h);
  curl_slist_free_all(headers);
  curl_easy_cleanup(h);
  return rc == CURLE_OK;
}

double percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  const auto index = static_cast<std::size_t>(p * static_cast<double>(v.size() - 1) + 0.5);
  return v[std::min(index, v.size() - 1)];
}

}  // namespace

int main(int argc, char** argv) {
  const int requests = argc > 1 ? std::max(1, std::atoi(argv[1])) : 2000;
  constexpr int kWarmUp = 200;
  const int null_fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  vyr::log::init(false, vyr::log::Level::Info);
  vyr::log::set_log_fd(null_fd);
  vyr::http::global_init();

  vyr::test::HttpServer server;
  server.set_default(vyr::test::Reply::full(200, R"({"choices":[{"message":{"content":"ok"}}]})",
                                            {{"Content-Type", "application/json"}}));
  vyr::AiProviderConfig provider;
  provider.name = "bench";
  provider.provider = "openai";
  provider.api_base = server.url("/v1");
  provider.api_key = "K";
  provider.model = "m";
  provider.max_tokens = 256;
  provider.temperature = 0.5;
  provider.timeout_secs = 30;
  vyr::AiBrainConfig config;
  config.system_prompt = "S";
  const std::vector<vyr::ChatMessage> messages{{"user", "hi"}};
  const std::string url = server.url("/v1/chat/completions");
  const std::string body =
      R"({"max_tokens":256,"messages":[{"content":"S","role":"system"},{"content":"hi","role":"user"}],"model":"m","stream":false,"temperature":0.5})";

  std::vector<double> bare_us, router_us;
  bare_us.reserve(static_cast<std::size_t>(requests));
  router_us.reserve(static_cast<std::size_t>(requests));
  Clock::duration router_total{};
  for (int i = 0; i < kWarmUp + requests; ++i) {
    const auto t0 = Clock::now();
    if (!bare_request(url, body)) {
      std::fprintf(stderr, "bare request failed\n");
      return 1;
    }
    const auto t1 = Clock::now();
    if (!vyr::chat_with_provider(provider, config, messages).ok()) {
      std::fprintf(stderr, "router request failed\n");
      return 1;
    }
    const auto t2 = Clock::now();
    if (i < kWarmUp) continue;
    bare_us.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
    router_us.push_back(std::chrono::duration<double, std::micro>(t2 - t1).count());
    router_total += t2 - t1;
  }
  server.stop();

  const double bare_median = percentile(bare_us, 0.5);
  const double router_median = percentile(router_us, 0.5);
  std::printf("requests per side:   %d (after %d warm-up rounds)\n", requests, kWarmUp);
  std::printf("bare libcurl:        median %8.1f us   p99 %8.1f us\n", bare_median, percentile(bare_us, 0.99));
  std::printf("chat_with_provider:  median %8.1f us   p99 %8.1f us\n", router_median, percentile(router_us, 0.99));
  std::printf("router throughput:   %8.0f requests/s (one at a time)\n",
              requests / std::chrono::duration<double>(router_total).count());
  std::printf("added by the router: median %8.1f us per request (target < 1000 us)\n", router_median - bare_median);
  return 0;
}
