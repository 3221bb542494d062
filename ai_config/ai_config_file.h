// ai_config.json: the stored AI configuration, pretty-printed, with every non-empty API key sealed
// by the at-rest cipher and written as "enc:" followed by the base64 of the sealed bytes.
//
// The load runs once at start-up (before any command) and never fails: every failure is logged
// (target vyr_desktop::ai_brain) and ends in the defaults or in emptied keys. No log line or error
// text here holds an API key or any other content of the file.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "ai_config/ai_brain_config.h"
#include "base/app_error.h"
#include "secrets/at_rest_cipher.h"

namespace vyr {

inline constexpr std::string_view kSealedKeyPrefix = "enc:";

// Opens every key that begins with the bytes "enc:" (exact, case-sensitive; "enc:" alone included),
// in list order: strict base64 ("Base64 decode error: {e}"), decrypt_secret_with, then UTF-8 ("UTF-8
// decode error: {e}"). At the first failure the pass stops and every key still beginning "enc:" is
// emptied; keys opened before it keep their plain text; plain keys are never touched. Returns that
// first failure (kind Crypto), or nothing.
std::optional<AppError> open_sealed_keys(AiBrainConfig& config, const KeySource& key);

// What reading and opening a file text gives, without touching any file or logging: the config (or
// nothing with parse_error set), and the failure of the opening pass if any.
struct AiConfigLoad {
  std::optional<AiBrainConfig> config;
  std::string parse_error;
  std::optional<AppError> open_error;
};
AiConfigLoad load_ai_config_text(std::string_view text, const KeySource& key);

// The start-up load from ai_config_path() with the real key (derive_machine_key).
//  - nothing at the path (stat fails): the defaults, no log line;
//  - a folder, FIFO, socket or device, an unreadable file or text that is not UTF-8: WARN "Failed to
//    read AI config from {path}: {error}. Using defaults." ({error}: the system's description, "not a
//    regular file", or "file is not valid UTF-8"); never waits on a FIFO;
//  - a reader error: WARN "Failed to parse AI config from {path}: {error}. Using defaults.";
//  - a key that cannot be opened: WARN "Failed to decrypt API keys from {path}: {error}. Keys may need
//    re-entry." ({error}: the AppError's text), then the INFO below;
//  - INFO "Loaded AI config from {path}" after every successful parse.
AiBrainConfig load_ai_config_file();
AiBrainConfig load_ai_config_from(const std::filesystem::path& path, const KeySource& key);

// The file text: the ordered JSON form indented by two spaces, "k": v, UTF-8 unescaped, no final
// newline. Keys are written as held: seal them first. Throws nothing; answers the Config error
// "Serialization error: {e}" when a text is not valid UTF-8.
AppResult<std::string> ai_config_file_text(const AiBrainConfig& config);

// A copy whose every non-empty key not already beginning "enc:" is sealed into the "enc:" form.
// The first cipher failure comes back unchanged.
AppResult<AiBrainConfig> seal_api_keys(AiBrainConfig config, const KeySource& key);

// Stores a configuration held with plain keys: creates the folder of `path` ("Failed to create config
// directory: {e}", kind Fs), seals the keys, writes the file text atomically with mode 0600 ("Failed
// to write config: {e}", kind Fs; the old file stays whole). Nothing is logged.
AppResult<Done> save_ai_config_to(const std::filesystem::path& path, const AiBrainConfig& config, const KeySource& key);
// The same at ai_config_path() with the real key.
AppResult<Done> save_ai_config_file(const AiBrainConfig& config);

}  // namespace vyr
