// How many processors this process may run on.
#pragma once

namespace vyr {

// The number of processors in this process's affinity mask (what taskset or a container's CPU set
// leaves it), read with a set sized to the machine's processor count, so it holds on machines of any
// size. When the mask cannot be read, the processors online. At least 1. Any thread may call it.
unsigned usable_processor_count();

}  // namespace vyr
