// Random identifiers from the kernel's secure source (getrandom(2)).
#pragma once

#include <string>
#include <string_view>

namespace vyr {

// prefix followed by eight lower-case hexadecimal digits (four random bytes): "term_3fa09c1e".
// Blocks only while the kernel's pool is not yet initialised (early boot). Should getrandom fail
// (it cannot on the kernels we run on), the missing bytes are zero. Any thread.
std::string random_id(std::string_view prefix);

// A random version-4 UUID, lower-case 8-4-4-4-12 hexadecimal digits with the version (4) and the
// RFC 4122 variant (8, 9, a or b) set: "1b4e28ba-2fa1-41d2-883f-0016d3cca427". Same source and
// failure rule as random_id. Any thread.
std::string uuid_v4();

}  // namespace vyr
