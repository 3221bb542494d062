#include "tools/workspace/tool_text.h"

#include <cerrno>
#include <sys/random.h>

#include "base/text.h"

namespace vyr::tools {

std::string os_error_text(int errnum) {
  return system_error_text(errnum) + " (os error " + std::to_string(errnum) + ")";
}

std::string random_id(const char* prefix) {
  unsigned char b[4] = {};
  std::size_t got = 0;
  while (got < sizeof b) {
    const ssize_t n = ::getrandom(b + got, sizeof b - got, 0);
    if (n > 0) got += static_cast<std::size_t>(n);
    else if (errno != EINTR) break;
  }
  return std::string(prefix) + hex_lower(std::string_view(reinterpret_cast<const char*>(b), sizeof b));
}

}  // namespace vyr::tools
