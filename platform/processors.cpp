#include "platform/processors.h"

#include <sched.h>
#include <unistd.h>

#include <cerrno>
#include <memory>

namespace vyr {

namespace {

struct CpuSetFree {
  void operator()(cpu_set_t* set) const { CPU_FREE(set); }
};

// The kernel's mask may be wider than the processors configured (it refuses a set too small for it
// with EINVAL): the set doubles until the kernel takes it, up to this many processors.
constexpr int kWidestSet = 1 << 16;

}  // namespace

unsigned usable_processor_count() {
  const long configured = ::sysconf(_SC_NPROCESSORS_CONF);
  for (int width = configured > 0 && configured < kWidestSet ? static_cast<int>(configured) : 1024;
       width <= kWidestSet; width *= 2) {
    const std::unique_ptr<cpu_set_t, CpuSetFree> set(CPU_ALLOC(width));
    if (!set) break;
    const std::size_t size = CPU_ALLOC_SIZE(width);
    CPU_ZERO_S(size, set.get());
    if (::sched_getaffinity(0, size, set.get()) == 0) {
      const int count = CPU_COUNT_S(size, set.get());
      return count > 0 ? static_cast<unsigned>(count) : 1u;
    }
    if (errno != EINVAL) break;
  }
  const long online = ::sysconf(_SC_NPROCESSORS_ONLN);
  return online > 0 ? static_cast<unsigned>(online) : 1u;
}

}  // namespace vyr
