/*
 * Builds the desktop program's fixed application context: the content security policy string, the
 * identity, window, spawn and updater data, and a generated disc icon.
 * build_app_context_on_own_thread runs a builder on a pthread with an 8 MiB stack, joins it and
 * returns a heap record that is never freed. Any failure on that path writes one line to standard
 * error and ends the process with 101 through _Exit.
 */
#include "desktop/app_context.h"

#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <exception>
#include <stdexcept>

#include "base/io.h"
#include "base/version.h"

namespace vyr {
namespace {

constexpr int kStartFailure = 101;
constexpr std::size_t kContextStack = 8 * 1024 * 1024;

IconPixels disc_icon() {
  // #3b82f6, the page's accent colour; the edge is anti-aliased by distance from the centre.
  IconPixels pixels{};
  // The radius sits half a pixel inside the edge: a 16-pixel side gives centre 8 and radius 7.5.
  constexpr double kCentre = kIconSide / 2.0;
  constexpr double kRadius = kIconSide / 2.0 - 0.5;
  for (int y = 0; y < kIconSide; ++y) {
    for (int x = 0; x < kIconSide; ++x) {
      const double d = std::hypot(x + 0.5 - kCentre, y + 0.5 - kCentre);
      // Full coverage up to the radius, falling linearly over one pixel: a pixel centre at
      // distance 7.75 gets 8 - 7.75 = 0.25, alpha lround(63.75) = 64.
      const double coverage = std::clamp(kRadius + 0.5 - d, 0.0, 1.0);
      // Four bytes per pixel, row-major, so pixel (x, y) starts at (y * 16 + x) * 4.
      std::uint8_t* p = &pixels[static_cast<std::size_t>((y * kIconSide + x) * 4)];
      p[0] = 0x3b;
      p[1] = 0x82;
      p[2] = 0xf6;
      p[3] = static_cast<std::uint8_t>(std::lround(coverage * 255));
    }
  }
  return pixels;
}

[[noreturn]] void fail_start(std::string_view message) {
  std::string line(message);
  line += '\n';
  write_all(STDERR_FILENO, line);
  // _Exit skips destructors and atexit handlers, so nothing runs after the line is written.
  std::_Exit(kStartFailure);
}

// Shared by the caller and the builder thread; the caller reads result only after the join.
struct ContextJob {
  AppContext (*build)();
  AppContext* result = nullptr;
};

void* build_context_thread(void* arg) {
  auto* job = static_cast<ContextJob*>(arg);
  try {
    // The record goes on the heap and is never freed, so the reference handed back stays valid for
    // the life of the process.
    job->result = new AppContext(job->build());
  } catch (const std::exception& e) {
    fail_start(std::string("Failed to build the application context: ") + e.what());
  } catch (...) {
    fail_start("Failed to build the application context");
  }
  return nullptr;
}

}  // namespace

std::string content_security_policy() {
  const std::string update_host = VYR_UPDATE_HOST;
  const std::string connect_sources[] = {
      "'self'",
      VYR_CLOUD_API_URL,
      VYR_WEB_APP_URL,
      "https://" + update_host,
      "wss://" + update_host,
      VYR_GEMINI_API_URL,
      VYR_GOOGLE_IDENTITY_URL,
      VYR_FIRESTORE_URL,
      VYR_OPENAI_API_URL,
      VYR_ANTHROPIC_API_URL,
      VYR_GROQ_API_URL,
      "http://localhost:11434",
  };
  std::string connect;
  for (const std::string& source : connect_sources) {
    // A space goes before every source but the first, so the list has no leading or trailing
    // separator.
    if (!connect.empty()) connect += ' ';
    connect += source;
  }
  const std::string directives[] = {
      "default-src 'self'",
      "connect-src " + connect,
      std::string("img-src 'self' data: https://*.") + VYR_MAKER_DOMAIN,
      "style-src 'self' 'unsafe-inline'",
      "script-src 'self'",
      "base-uri 'self'",
      "form-action 'self'",
      "frame-src 'self'",
      "frame-ancestors 'none'",
      "object-src 'none'",
  };
  std::string policy;
  for (const std::string& directive : directives) {
    // Directives are joined by "; " with none after the last, as in "default-src 'self';
    // connect-src 'self' ...".
    if (!policy.empty()) policy += "; ";
    policy += directive;
  }
  return policy;
}

AppContext build_app_context() {
  const std::optional<SemVer> version = parse_semver(kVersion);
  // A kVersion that does not parse stops the build; on the own-thread path the throw becomes exit
  // 101.
  if (!version) throw std::runtime_error("the program version is not a semantic version");

  AppContext c{
      .identity = {.product_name = "VYR Desktop",
                   .version = *version,
                   .version_text = kVersion,
                   .identifier = "com.quorvane.desktop",
                   .package_name = "vyr-desktop",
                   .authors = "VYR Team",
                   .description = "VYR AI Consultant \xE2\x80\x94 Oracle ERP Halden Desktop"},
      .window = {.label = "main",
                 .content = "index.html",
                 .title = "VYR AI Consultant \xE2\x80\x94 Oracle ERP Halden",
                 .width = 1400,
                 .height = 900,
                 .min_width = 900,
                 .min_height = 600},
      .content_security_policy = content_security_policy(),
      .spawn_scope = {.open_rule = R"(^((mailto:\w+)|(tel:\w+)|(https?://\w+)).+)",
                      .programs = {{{"node", "node", 0, R"(\S+)"},
                                    {"python", "python", 0, R"(\S+)"},
                                    {"python3", "python3", 0, R"(\S+)"},
                                    {"bash", "bash", 0, R"(\S+)"},
                                    {"npm", "npm", 0, R"(\S+)"},
                                    {"pip", "pip", 0, R"(\S+)"},
                                    {"git", "git", 0, R"(\S+)"},
                                    {"docker", "docker", 0, R"(\S+)"}}}},
      .updater = {.endpoint = std::string("https://") + VYR_UPDATE_HOST + "/{{target}}/{{arch}}/{{current_version}}",
                  .public_key = VYR_UPDATER_PUBLIC_KEY,
                  .install_mode = "passive"},
      .page = {.assets = ui::embedded_assets(),
               .script_hashes = ui::index_script_hashes(),
               .nonce_placeholder = ui::nonce_placeholder()},
      .icon = disc_icon(),
      .packaging_icons = {"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png", "icons/icon.png",
                          "icons/icon.ico"},
  };
#ifdef VYR_DEV_SERVER_URL
  c.development_url = VYR_DEV_SERVER_URL;
#endif
  return c;
}

const AppContext& build_app_context_on_own_thread(AppContext (*build)()) {
  ContextJob job{.build = build};
  pthread_attr_t attr;
  pthread_t thread;
  // Evaluation stops at the first failing call, and any failure ends the process before a thread
  // exists.
  if (pthread_attr_init(&attr) != 0 || pthread_attr_setstacksize(&attr, kContextStack) != 0 ||
      pthread_create(&thread, &attr, build_context_thread, &job) != 0) {
    fail_start("unable to create thread with 8MiB stack");
  }
  pthread_attr_destroy(&attr);
  // Blocks until the builder returns; a throwing builder never gets here because its thread ends
  // the process.
  pthread_join(thread, nullptr);
  // Non-null here: the builder either set result or ended the process.
  return *job.result;
}

}  // namespace vyr
