/*
 * Loads and saves the AI configuration file. On load, read_config_file takes in only a regular
 * file holding valid UTF-8, read_ai_config_text parses it, and open_sealed_keys turns each "enc:"
 * key back into plain text. Each load failure is logged and gives the defaults or emptied keys. On
 * save, the path goes the other way: seal_api_keys, then ai_config_file_text, then
 * write_file_atomically, with failures returned as AppError. Buffers that held file text or key
 * bytes are wiped with OPENSSL_cleanse before they are released.
 */
#include "ai_config/ai_config_file.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <system_error>

#include <openssl/crypto.h>
#include <unicode/utf8.h>

#include "ai_config/ai_config_reader.h"
#include "platform/app_paths.h"
#include "base/atomic_file.h"
#include "base/base64.h"
#include "base/io.h"
#include "base/log.h"
#include "base/text.h"

namespace vyr {
namespace {

constexpr std::string_view kTarget = "vyr_desktop::ai_brain";

// substr clamps to the key's length, so a key shorter than the prefix compares unequal and counts
// as plain.
bool is_sealed(std::string_view key) { return key.substr(0, kSealedKeyPrefix.size()) == kSealedKeyPrefix; }

// The offset of the first byte that does not start a well-formed UTF-8 sequence.
std::size_t first_invalid_utf8(std::string_view s) {
  // U8_NEXT needs ICU's int32 index and length, hence these casts.
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(s.data());
  const auto length = static_cast<std::int32_t>(s.size());
  std::int32_t i = 0;
  while (i < length) {
    const std::int32_t start = i;
    UChar32 c;
    // U8_NEXT moves i past one sequence, or past the ill-formed bytes, and sets c negative when
    // they are ill-formed; start keeps the offset to report. Example: "ab\xff" returns 2, and an
    // empty text returns 0, which equals its size.
    U8_NEXT(bytes, i, length, c);
    if (c < 0) return static_cast<std::size_t>(start);
  }
  return s.size();
}

// Reads a whole regular file without ever blocking on a FIFO or device. Answers the text, or the
// error for the read WARN line.
struct FileRead {
  std::string text;
  std::string error;
  bool absent = false;
};

// stat first, so a missing path is told apart from a read failure. The type is then checked again
// with fstat on the opened descriptor, so a path swapped for a FIFO or device between the two
// calls is still refused. O_NONBLOCK keeps the open of a FIFO from waiting for a writer.
FileRead read_config_file(const std::filesystem::path& path) {
  FileRead out;
  struct stat st {};
  // Any stat failure, not only a missing file, counts as absent, and the caller then uses the
  // defaults with no log line.
  if (::stat(path.c_str(), &st) != 0) {
    out.absent = true;
    return out;
  }
  // Sets the error text and answers true for a directory (the EISDIR description) or for any other
  // non-regular type.
  auto refuse_type = [&](mode_t mode) {
    if (S_ISDIR(mode)) out.error = system_error_text(EISDIR);
    else if (!S_ISREG(mode)) out.error = "not a regular file";
    return !out.error.empty();
  };
  if (refuse_type(st.st_mode)) return out;
  const UniqueFd file(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
  if (!file) {
    out.error = system_error_text(errno);
    return out;
  }
  if (::fstat(file.get(), &st) != 0) {
    out.error = system_error_text(errno);
  } else if (!refuse_type(st.st_mode)) {
    if (const int error = read_all(file.get(), out.text)) out.error = system_error_text(error);
  }
  if (out.error.empty() && !is_valid_utf8(out.text)) out.error = "file is not valid UTF-8";
  // Wipes whatever part of the file was read before it is dropped, so key text from a failed read
  // does not remain in freed memory.
  if (!out.error.empty()) {
    OPENSSL_cleanse(out.text.data(), out.text.size());
    out.text.clear();
  }
  return out;
}

}  // namespace

std::optional<AppError> open_sealed_keys(AiBrainConfig& config, const KeySource& key) {
  std::optional<AppError> failure;
  for (AiProviderConfig& provider : config.providers) {
    // Plain keys are left as they are.
    if (!is_sealed(provider.api_key)) continue;
    std::string decode_error;
    std::optional<std::string> sealed =
        base64_decode_strict(std::string_view(provider.api_key).substr(kSealedKeyPrefix.size()), &decode_error);
    if (!sealed) {
      failure = AppError::crypto("Base64 decode error: " + decode_error);
      break;
    }
    AppResult<std::string> plain = decrypt_secret_with(key, *sealed);
    if (!plain) {
      failure = plain.error();
      break;
    }
    std::string& text = plain.value();
    // The decrypted bytes must be UTF-8 before they replace the key. On failure they are wiped
    // first, and the error gives only the offset, never the text.
    const std::size_t bad = first_invalid_utf8(text);
    if (bad != text.size()) {
      OPENSSL_cleanse(text.data(), text.size());
      failure = AppError::crypto("UTF-8 decode error: invalid UTF-8 sequence from index " + std::to_string(bad));
      break;
    }
    provider.api_key = std::move(text);
  }
  // The failing key and every later sealed key are still in the "enc:" form here. Example:
  // providers A, B, C, all sealed, where B fails: A keeps its plain key, and B and C become empty.
  if (failure) {
    for (AiProviderConfig& provider : config.providers)
      if (is_sealed(provider.api_key)) provider.api_key.clear();
  }
  return failure;
}

AiConfigLoad load_ai_config_text(std::string_view text, const KeySource& key) {
  AiConfigLoad out;
  AiConfigRead read = read_ai_config_text(text);
  if (!read.config) {
    out.parse_error = std::move(read.error);
    return out;
  }
  // The config is still returned when opening fails, with its sealed keys emptied, so the caller
  // can log and carry on.
  out.open_error = open_sealed_keys(*read.config, key);
  out.config = std::move(read.config);
  return out;
}

AiBrainConfig load_ai_config_from(const std::filesystem::path& path, const KeySource& key) {
  // Lossy text of the path, used only in log lines, so a non-UTF-8 path cannot make building the
  // message fail.
  const std::string shown = lossy_utf8(path.native());
  FileRead file = read_config_file(path);
  if (file.absent) return AiBrainConfig{};
  if (!file.error.empty()) {
    log::warn(kTarget, "Failed to read AI config from " + shown + ": " + file.error + ". Using defaults.");
    return AiBrainConfig{};
  }
  AiConfigLoad load = load_ai_config_text(file.text, key);
  // The parsed config holds its own strings, so the raw text, which holds the sealed keys, is
  // wiped now.
  OPENSSL_cleanse(file.text.data(), file.text.size());
  if (!load.config) {
    log::warn(kTarget, "Failed to parse AI config from " + shown + ": " + load.parse_error + ". Using defaults.");
    return AiBrainConfig{};
  }
  if (load.open_error) {
    log::warn(kTarget,
              "Failed to decrypt API keys from " + shown + ": " + load.open_error->text() + ". Keys may need re-entry.");
  }
  log::info(kTarget, "Loaded AI config from " + shown);
  return std::move(*load.config);
}

// derive_machine_key is passed as the KeySource for both sealing and opening.
AiBrainConfig load_ai_config_file() { return load_ai_config_from(ai_config_path(), derive_machine_key); }

AppResult<std::string> ai_config_file_text(const AiBrainConfig& config) {
  try {
    // Indent 2, no ASCII escaping, and the strict handler, which throws on invalid UTF-8; the
    // catch below turns that throw into an AppError.
    return ai_config_to_json(config).dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::strict);
  } catch (const nlohmann::ordered_json::exception&) {
    // The library's message may quote the text; ours does not.
    return AppError::config("Serialization error: a text is not valid UTF-8");
  }
}

AppResult<AiBrainConfig> seal_api_keys(AiBrainConfig config, const KeySource& key) {
  for (AiProviderConfig& provider : config.providers) {
    // Empty keys stay empty, and keys already in the "enc:" form are not sealed twice.
    if (provider.api_key.empty() || is_sealed(provider.api_key)) continue;
    AppResult<std::string> sealed = encrypt_secret_with(key, provider.api_key);
    if (!sealed) return sealed.error();
    // config is a by-value copy, so only this copy's plain key is wiped; the caller's config is
    // left as it was.
    OPENSSL_cleanse(provider.api_key.data(), provider.api_key.size());
    provider.api_key = std::string(kSealedKeyPrefix) + base64_encode(sealed.value());
  }
  return config;
}

AppResult<Done> save_ai_config_to(const std::filesystem::path& path, const AiBrainConfig& config, const KeySource& key) {
  // A bare file name has no parent folder to create. create_directories reports no error when the
  // folder already exists.
  if (path.has_parent_path()) {
    std::error_code ec;
    std::filesystem::create_directories(path.parent_path(), ec);
    if (ec) return AppError::fs("Failed to create config directory: " + system_error_text(ec.value()));
  }
  // Sealing comes before serialising, so the text handed to the writer holds no plain key.
  AppResult<AiBrainConfig> sealed = seal_api_keys(config, key);
  if (!sealed) return sealed.error();
  AppResult<std::string> text = ai_config_file_text(sealed.value());
  if (!text) return text.error();
  if (const int err = write_file_atomically(path, text.value()); err != 0)
    return AppError::fs("Failed to write config: " + system_error_text(err));
  return Done{};
}

AppResult<Done> save_ai_config_file(const AiBrainConfig& config) {
  return save_ai_config_to(ai_config_path(), config, derive_machine_key);
}

}  // namespace vyr
