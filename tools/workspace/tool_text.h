// Texts shared by the workspace tools.
#pragma once

#include <string>

namespace vyr::workspace {

// "strerror text (os error N)": the system's error text as every tool words it.
std::string os_error_text(int errnum);

}  // namespace vyr::workspace
