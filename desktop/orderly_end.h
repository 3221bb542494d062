// The desktop program's orderly end: what runs when the window has closed (by the user or on a
// stop signal) and before a restart replaces the program.
#pragma once

#include <chrono>

#include "app/app_state.h"

namespace vyr {

// How long the end waits, at most, for whole-file writes in flight and for containers to stop.
inline constexpr std::chrono::seconds kOrderlyEndBound{10};

// Ends what the program started, in this order: every run started to end with the program is
// killed with its process group, at once (and every such run started later is killed as it
// starts), and so is the leader's group of every terminal session of state; then, together and
// within kOrderlyEndBound in all, the whole-file writes in flight are waited for (one still going
// then is abandoned) and every container docker_execute started is stopped with `docker kill`.
// Returns then; the caller ends or replaces the program. After it, no such child and no container
// starts again. Any thread; never throws.
void end_in_order(AppState& state);

}  // namespace vyr
