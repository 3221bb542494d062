#include "ipc/dispatcher.h"

namespace vyr {

template class BasicDispatcher<CommandTable>;

}  // namespace vyr
