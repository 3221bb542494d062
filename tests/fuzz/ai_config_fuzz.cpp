// The ai_config.json reader and the opening of sealed keys, with a fixed injected key and no files.
// A text that loads must read back equal after the pretty write.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "ai_config/ai_config_file.h"
#include "ai_config/ai_config_reader.h"
#include "secrets/user_secret_file.h"
#include "secrets/at_rest_cipher.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const vyr::KeySource key = vyr::key_source_from("fuzz-host", "fuzz-user", vyr::CipherSecret{});
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const vyr::AiConfigLoad load = vyr::load_ai_config_text(text, key);
  if (!load.config || load.open_error) return 0;
  const vyr::AiConfigRead again = vyr::read_ai_config_text(vyr::write_ai_config_json(*load.config));
  if (!again.config || !(*again.config == *load.config)) std::abort();
  return 0;
}
