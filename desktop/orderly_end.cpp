/*
 * Kills runs and terminal sessions first, then stops containers and lets pending whole-file writes
 * finish side by side, both under one shared deadline.
 */
#include "desktop/orderly_end.h"

#include <system_error>
#include <thread>

#include "platform/process.h"
#include "tools/workspace/docker_tools.h"
#include "tools/workspace/terminal.h"
#include "tools/workspace/workspace_fs.h"

namespace vyr {

void end_in_order(AppState& state) {
  kill_remaining_runs();
  kill_all_sessions(state);
  const auto deadline = std::chrono::steady_clock::now() + kOrderlyEndBound;
  std::thread containers;
  try {
    containers = std::thread([deadline] { workspace::stop_running_containers(deadline); });
  } catch (const std::system_error&) {
    workspace::stop_running_containers(deadline);  // no thread to spare: one after the other
  }
  workspace::settle_writes_in_flight(deadline);
  // Joins only when the thread started; otherwise the containers were already stopped inline
  // above.
  if (containers.joinable()) containers.join();
}

}  // namespace vyr
