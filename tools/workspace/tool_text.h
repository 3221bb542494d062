// Texts shared by the workspace tools.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace vyr::tools {

// "strerror text (os error N)": the system's error text as every tool words it.
std::string os_error_text(int errnum);

// The text with leading and trailing Unicode white space removed.
std::string trim_unicode(const std::string& text);

// Lines of text cut at LF (a final LF adds no line; empty text has none).
std::size_t count_lines(const std::string& text);

// The words of text split at runs of Unicode white space (no empty words, no quoting).
std::vector<std::string> split_unicode_words(const std::string& text);

}  // namespace vyr::tools
