#include "connectors/browser/browser_session.h"

#include <cerrno>
#include <csignal>
#include <exception>
#include <memory>
#include <sys/wait.h>
#include <utility>

#include "base/log.h"
#include "base/text.h"
#include "platform/executable.h"
#include "platform/process.h"

namespace vyr {

namespace {
constexpr std::string_view kTarget = "vyr_desktop::browser";
using Clock = std::chrono::steady_clock;
}  // namespace

bool BrowserSession::running() {
  if (finished || pid <= 0) return false;
  int raw = 0;
  pid_t w;
  do {
    w = ::waitpid(pid, &raw, WNOHANG);
  } while (w < 0 && errno == EINTR);
  if (w == 0) return true;
  finished = true;  // reaped now, or not ours to wait for: either way never touched again
  return false;
}

namespace browser {

Result<std::filesystem::path> find_bridge_script(const BrowserOptions& options) {
  std::filesystem::path folder;
  if (options.executable_dir) {
    folder = *options.executable_dir;
  } else if (Result<std::filesystem::path> own = executable_dir()) {
    folder = std::move(own).value();
  }
  // No folder: the current one is never used in its place, since anyone may plant a script there.
  if (folder.empty()) return Failure{"Playwright bridge script not found: ./playwright-sidecar/playwright-bridge.js"};
  const std::filesystem::path script = folder / "playwright-sidecar" / "playwright-bridge.js";
  std::error_code ec;
  if (!std::filesystem::exists(script, ec) || ec) {
    return Failure{"Playwright bridge script not found: " + lossy_utf8(script.native())};
  }
  return script;
}

Result<BrowserSession> start_bridge(const BrowserOptions& options) {
  Result<std::filesystem::path> script = find_bridge_script(options);
  if (!script) return Failure{script.error()};
  log::info(kTarget, "Launching Playwright sidecar: " + lossy_utf8(script.value().native()));
  PipedChildSpec spec;
  spec.program = options.program;
  spec.args = {script.value().native()};
  PipedChild child;
  if (const int err = start_piped_child(spec, child); err != 0) {
    return Failure{"Failed to spawn Playwright sidecar: " + system_error_text(err)};
  }
  BrowserSession session;
  session.pid = child.pid;
  session.input = std::move(child.input);
  session.output = std::move(child.output);
  return session;
}

void end_bridge(BrowserSession session) {
  // The end of its input asks our bridge to close its browser and exit; SIGTERM reaches
  // playwright-core's own handler, which closes the browser too. The browser runs in a session of its
  // own, so the last SIGKILL to the bridge's group would leave it running: it is the last resort.
  session.input.reset();
  session.output.reset();
  if (session.finished || session.pid <= 0) return;
  session.finished = true;
  reap_in_background(session.pid, {{std::chrono::milliseconds(3000), SIGTERM, false},
                                   {std::chrono::milliseconds(2000), SIGKILL, true}});
}

Result<BrowserResult> exchange(BrowserSession& session, ReplyReader& reader, const BridgeRequest& request,
                               Clock::time_point deadline) {
  {
    // A bridge that has gone must give EPIPE here, not end the program.
    SigpipeGuard guard;
    if (const int err = write_all_until(session.input.get(), request_line(request), deadline); err != 0) {
      return Failure{"Write error: " + (err == ETIMEDOUT ? std::string("timed out") : system_error_text(err))};
    }
  }
  Result<std::string> line = reader.read_line(deadline);
  if (!line) return Failure{line.error()};
  return parse_reply(line.value());
}

}  // namespace browser

namespace {

// "launch", "goto" with the URL, then `last` when there is one: the requests of one page operation.
std::vector<browser::BridgeRequest> series(const std::string& url, std::optional<browser::BridgeRequest> last) {
  std::vector<browser::BridgeRequest> requests{{.command = "launch"}, {.command = "goto", .url = url}};
  if (last) requests.push_back(std::move(*last));
  return requests;
}

// Sends the requests in order, each within its own deadline, and answers the last reply or the
// first error. One reader for the series: whatever it read beyond the last line goes with it.
Result<BrowserResult> send_series(BrowserSession& session, const std::vector<browser::BridgeRequest>& requests,
                                  const BrowserOptions& options) {
  browser::ReplyReader reader(session.output.get(), options.max_reply_line);
  std::optional<Result<BrowserResult>> reply;
  for (const browser::BridgeRequest& request : requests) {
    reply.emplace(browser::exchange(session, reader, request, Clock::now() + options.exchange_timeout));
    if (!*reply) break;
  }
  return std::move(*reply);
}

// The shared sequence of every page operation (see the header).
CommandResult<BrowserResult> with_browser_session(const Shared<BrowserSlot>& slot,
                                                  const std::vector<browser::BridgeRequest>& requests,
                                                  const BrowserOptions& options) {
  auto guard = slot->lock();
  BrowserSlot& held = *guard;
  if (!held || !held->running()) {
    Result<BrowserSession> started = browser::start_bridge(options);
    if (!started) return CommandError{started.error()};
    // An ended record goes here: its descriptors close; its process has been reaped already.
    held = std::make_shared<BrowserSession>(std::move(started).value());
  }
  std::shared_ptr<BrowserSession> lent = std::move(held);
  try {
    Result<BrowserResult> reply = send_series(*lent, requests, options);
    if (!reply) {
      // Its next reply could be the one we gave up on: no later command may read it.
      browser::end_bridge(std::move(*lent));
      return CommandError{reply.error()};
    }
    held = std::move(lent);
    return std::move(reply).value();
  } catch (const std::exception& e) {
    browser::end_bridge(std::move(*lent));
    return CommandError{std::string("Join error: ") + e.what()};
  }
}

}  // namespace

CommandResult<BrowserResult> navigate_page(const Shared<BrowserSlot>& slot, const std::string& url,
                                           const BrowserOptions& options) {
  return with_browser_session(slot, series(url, std::nullopt), options);
}

CommandResult<BrowserResult> click_page(const Shared<BrowserSlot>& slot, const std::string& url,
                                        const std::string& selector, const BrowserOptions& options) {
  return with_browser_session(slot, series(url, browser::BridgeRequest{.command = "click", .selector = selector}),
                              options);
}

CommandResult<BrowserResult> type_page(const Shared<BrowserSlot>& slot, const std::string& url,
                                       const std::string& selector, const std::string& text,
                                       const BrowserOptions& options) {
  return with_browser_session(
      slot, series(url, browser::BridgeRequest{.command = "fill", .selector = selector, .text = text}), options);
}

CommandResult<BrowserResult> extract_page_content(const Shared<BrowserSlot>& slot, const std::string& url,
                                                  const std::optional<std::vector<std::string>>& selectors,
                                                  const BrowserOptions& options) {
  return with_browser_session(
      slot, series(url, browser::BridgeRequest{.command = "evaluate", .text = browser::build_extract_script(selectors)}),
      options);
}

CommandResult<BrowserResult> capture_page(const Shared<BrowserSlot>& slot, const std::string& url, bool full_page,
                                          const BrowserOptions& options) {
  return with_browser_session(slot, series(url, browser::BridgeRequest{.command = "screenshot", .full_page = full_page}),
                              options);
}

}  // namespace vyr
