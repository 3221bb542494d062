/*
 * Defines the process-wide slot: fill keeps the first handle, and both methods take the mutex.
 */
#include "daemon/running.h"

namespace vyr::daemon {

RunningSlot RUNNING_FLAG;

void RunningSlot::fill(Running flag) {
  std::lock_guard lock(mutex_);
  if (!flag_) flag_ = std::move(flag);
}

Running RunningSlot::get() const {
  std::lock_guard lock(mutex_);
  return flag_;
}

}  // namespace vyr::daemon
