// Writing to file descriptors without stdio buffering.
#pragma once

#include <string_view>

namespace vyr {

// Writes all of data to fd, retrying on EINTR and short writes. Returns false when the write
// fails (EPIPE, EBADF, ...); what was written stays written. Never raises SIGPIPE handling of its
// own: programs ignore SIGPIPE at start-up.
bool write_all(int fd, std::string_view data);

}  // namespace vyr
