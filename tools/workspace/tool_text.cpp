/*
 * Formats an errno as the system's text followed by "(os error N)".
 */
#include "tools/workspace/tool_text.h"

#include "base/text.h"

namespace vyr::workspace {

std::string os_error_text(int errnum) {
  return system_error_text(errnum) + " (os error " + std::to_string(errnum) + ")";
}

}  // namespace vyr::workspace
