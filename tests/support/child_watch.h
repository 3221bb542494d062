// Watching processes a test started, or that its children started, from outside.
#pragma once

#include <chrono>
#include <sys/types.h>

namespace vyr::test {

// True once pid has gone or is a zombie (ended, waiting to be reaped by its parent); false when it
// still runs after `limit`. For processes of any parent.
bool ended(pid_t pid, std::chrono::milliseconds limit = std::chrono::seconds(30));

// True once pid, a child of this process, has been reaped (by whoever reaps it: it is no longer a
// child to wait for); false when it is still waitable after `limit`. Never reaps it itself.
bool reaped(pid_t pid, std::chrono::milliseconds limit = std::chrono::seconds(30));

// True when pid exists and is not a zombie.
bool running(pid_t pid);

}  // namespace vyr::test
