// Texts and ids shared by the workspace tools.
#pragma once

#include <string>

namespace vyr::tools {

// "strerror text (os error N)": the system's error text as every tool words it.
std::string os_error_text(int errnum);

// prefix followed by 4 random bytes as eight lower-case hexadecimal digits.
std::string random_id(const char* prefix);

}  // namespace vyr::tools
