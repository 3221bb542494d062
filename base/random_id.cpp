#include "base/random_id.h"

#include <cerrno>
#include <cstddef>
#include <sys/random.h>

#include "base/text.h"

namespace vyr {
namespace {

// Fills the buffer from getrandom, retrying after EINTR and short reads; leaves the rest as it
// was after any other failure.
void fill_random(unsigned char* bytes, std::size_t size) {
  std::size_t got = 0;
  while (got < size) {
    const ssize_t n = ::getrandom(bytes + got, size - got, 0);
    if (n > 0) got += static_cast<std::size_t>(n);
    else if (n == 0 || errno != EINTR) break;
  }
}

void append_hex(std::string& out, const unsigned char* bytes, std::size_t size) {
  out += hex_lower(std::string_view(reinterpret_cast<const char*>(bytes), size));
}

}  // namespace

std::string random_id(std::string_view prefix) {
  unsigned char bytes[4] = {};
  fill_random(bytes, sizeof bytes);
  std::string id;
  id.reserve(prefix.size() + 2 * sizeof bytes);
  id.append(prefix);
  append_hex(id, bytes, sizeof bytes);
  return id;
}

std::string uuid_v4() {
  unsigned char b[16] = {};
  fill_random(b, sizeof b);
  b[6] = static_cast<unsigned char>((b[6] & 0x0F) | 0x40);  // version 4
  b[8] = static_cast<unsigned char>((b[8] & 0x3F) | 0x80);  // variant 10xx
  std::string id;
  id.reserve(36);
  append_hex(id, b, 4);
  id.push_back('-');
  append_hex(id, b + 4, 2);
  id.push_back('-');
  append_hex(id, b + 6, 2);
  id.push_back('-');
  append_hex(id, b + 8, 2);
  id.push_back('-');
  append_hex(id, b + 10, 6);
  return id;
}

}  // namespace vyr
