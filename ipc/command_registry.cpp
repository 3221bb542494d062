/*
 * Builds BasicCommandRegistry over CommandTable here once, matching the header's extern template.
 */
#include "ipc/command_registry.h"

namespace vyr {

template class BasicCommandRegistry<CommandTable>;

}  // namespace vyr
