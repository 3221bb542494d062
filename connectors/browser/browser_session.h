// The one browser bridge the desktop keeps (AppState::browser) and the page operations that drive
// it: each one locks the slot, reuses the running bridge or starts one, sends "launch", "goto" and
// its own last request, and answers the last reply. The IPC commands and the goal loop share them.
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <sys/types.h>
#include <utility>
#include <vector>

#include "app/app_state.h"
#include "connectors/browser/browser_result.h"
#include "base/io.h"
#include "base/locked.h"
#include "base/result.h"
#include "connectors/browser/bridge_protocol.h"
#include "ipc/command_result.h"

namespace vyr {

// How the bridge is found, started and waited for. The defaults are the program's own.
struct BrowserOptions {
  std::string program = "node";  // looked up on the PATH
  // The folder the script is looked for in (playwright-sidecar/playwright-bridge.js beneath it);
  // none: the running program's own folder. An empty path stands for an own folder that cannot be
  // found.
  std::optional<std::filesystem::path> executable_dir;
  // One exchange (its write and its read) ends by then; longer than the bridge's own bound on a
  // request, so that the bridge normally answers first.
  std::chrono::milliseconds exchange_timeout{90'000};
  std::size_t max_reply_line = browser::kMaxReplyLine;
};

// A running bridge: its pid and our ends of its stdin and stdout. Destroying the record only
// closes the two descriptors (the bridge takes the end of its input as the order to close its
// browser and exit); it neither kills nor waits for the process. Move-only; one owner at a time.
struct BrowserSession {
  pid_t pid = -1;
  UniqueFd input;
  UniqueFd output;
  // Set once the pid has been reaped (or could not be waited for): it is never waited for or
  // signalled again, since the system may have handed it to another process.
  bool finished = false;

  BrowserSession() = default;
  // The moved-from record names no process any more.
  BrowserSession(BrowserSession&& other) noexcept
      : pid(std::exchange(other.pid, -1)), input(std::move(other.input)), output(std::move(other.output)),
        finished(std::exchange(other.finished, true)) {}
  BrowserSession& operator=(BrowserSession&& other) noexcept {
    pid = std::exchange(other.pid, -1);
    input = std::move(other.input);
    output = std::move(other.output);
    finished = std::exchange(other.finished, true);
    return *this;
  }

  // True while the process runs; reaps it without waiting once it has ended (any waitpid error
  // counts as ended).
  bool running();
};

namespace browser {

// The script's path: <folder>/playwright-sidecar/playwright-bridge.js, the folder being
// options.executable_dir or the running program's own folder. The current folder is never looked
// at. Fails with "Playwright bridge script not found: " and the path, or, when no folder is known
// (no /proc), with "Playwright bridge script not found: ./playwright-sidecar/playwright-bridge.js"
// without looking.
Result<std::filesystem::path> find_bridge_script(const BrowserOptions& options);

// Finds the script and starts `node <script>` with our environment and folder, in its own process
// group, its stdin and stdout piped to us and its stderr ours. Logs "Launching Playwright sidecar:
// {path}" first. Fails with the lookup's text or "Failed to spawn Playwright sidecar: " and the
// system's text. Does not wait for the bridge to be ready. Any thread.
Result<BrowserSession> start_bridge(const BrowserOptions& options);

// Ends a bridge after a failed exchange without waiting for it: closes both descriptors, then the
// background reaper gives it about 3 s to exit, sends SIGTERM, 2 s more, SIGKILL to its group, and
// reaps it. Does nothing to the process of a finished record.
void end_bridge(BrowserSession session);

// Sends request and reads its reply within deadline. Fails with "Write error: ", "Read error: " or
// "Parse error: " and the reason; the bridge must then be ended (its stream is out of step).
Result<BrowserResult> exchange(BrowserSession& session, ReplyReader& reader, const BridgeRequest& request,
                               std::chrono::steady_clock::time_point deadline);

}  // namespace browser

// The page operations. Each holds the slot's lock for its whole run (waiting as long as it takes
// for another one to finish) and answers the last reply, or the error text of the first failed
// step: a start error (the slot unchanged), an exchange error (the bridge ended, the slot empty) or
// "Join error: " when the step itself failed. A reply with success false is an answer like any
// other. Blocking; any worker thread.
CommandResult<BrowserResult> navigate_page(const Shared<BrowserSlot>& slot, const std::string& url,
                                           const BrowserOptions& options = {});
CommandResult<BrowserResult> click_page(const Shared<BrowserSlot>& slot, const std::string& url,
                                        const std::string& selector, const BrowserOptions& options = {});
CommandResult<BrowserResult> type_page(const Shared<BrowserSlot>& slot, const std::string& url,
                                       const std::string& selector, const std::string& text,
                                       const BrowserOptions& options = {});
CommandResult<BrowserResult> extract_page_content(const Shared<BrowserSlot>& slot, const std::string& url,
                                                  const std::optional<std::vector<std::string>>& selectors,
                                                  const BrowserOptions& options = {});
CommandResult<BrowserResult> capture_page(const Shared<BrowserSlot>& slot, const std::string& url, bool full_page,
                                          const BrowserOptions& options = {});

}  // namespace vyr
