// Taking the code out of a Markdown reply: the body of a fenced code block.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace vyr {

// Finds the fenced blocks "```tag\nbody```" from left to right (a tag is zero or more Unicode word
// characters followed directly by LF; the body is the shortest run up to the next "```"; after a
// block the search goes on after its closing fence). Each body is trimmed of Unicode White_Space.
// Answers the first non-empty body whose tag equals `wanted` (ASCII letters compared without case,
// every other byte exactly, equal lengths; an empty `wanted` matches untagged blocks), else the first
// non-empty body of any other block, else nothing. A wanted block with an empty body is skipped and
// never becomes the fallback. Pure and thread-safe; a regex engine failure (match limit) ends the
// search with what was found so far.
std::optional<std::string> extract_code_block(std::string_view text, std::optional<std::string_view> wanted);

}  // namespace vyr
