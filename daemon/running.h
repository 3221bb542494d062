// The daemon's shared running flag and its process-wide second handle.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string_view>

namespace vyr::daemon {

// Log target of the daemon's own lines.
inline constexpr std::string_view kLogTarget = "vyr_daemon";

// `running`: true while the daemon keeps running. Created true once the listener is bound; a stop
// signal sets it to false and nothing sets it back. Every task holds a handle of its own and only
// reads it (sequentially consistent loads, no lock); the stop-signal receivers clear it.
using Running = std::shared_ptr<std::atomic<bool>>;

// A new flag holding true.
inline Running make_running() { return std::make_shared<std::atomic<bool>>(true); }

// A process-wide slot that is filled at most once. Filling a filled slot keeps the first handle and
// drops the offered one. Thread-safe.
class RunningSlot {
 public:
  constexpr RunningSlot() = default;
  RunningSlot(const RunningSlot&) = delete;
  RunningSlot& operator=(const RunningSlot&) = delete;

  void fill(Running flag);

  // The handle held, or null while the slot is empty.
  Running get() const;

 private:
  mutable std::mutex mutex_;
  Running flag_;
};

// `RUNNING_FLAG`: the slot through which the stop-signal receivers reach `running`. The main body
// fills it before it installs them; while it is empty they leave the flag alone.
extern RunningSlot RUNNING_FLAG;

}  // namespace vyr::daemon
