// The fenced-code extractor: the first byte picks the wanted tag. A result is never empty, is
// trimmed of white space, and stands in the input.
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string_view>

#include "ai_brain/code_block.h"
#include "base/unicode.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  static constexpr std::string_view kTags[] = {"", "json", "python", "ä"};
  std::optional<std::string_view> wanted;
  if (data[0] % 5 != 4) wanted = kTags[data[0] % 5];
  const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
  const auto block = vyr::extract_code_block(text, wanted);
  if (!block) return 0;
  if (block->empty() || vyr::trim_white_space(*block) != *block || text.find(*block) == std::string_view::npos) {
    std::abort();
  }
  return 0;
}
