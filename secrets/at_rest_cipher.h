// The at-rest cipher for stored API keys: AES-256-GCM under a key bound to this computer, this user
// account and the per-user random secret file.
//
// Sealed layout: 12-byte nonce (fresh random per call), ciphertext (as long as the plaintext), 16-byte
// tag; no additional data. Every failure is an AppError of kind Crypto with one of the messages
// "RNG error", "Key init failed", "Encryption failed", "Invalid encrypted data", "Decryption failed".
// Nothing here logs, caches or keeps state: any thread may call any function at any time.
#pragma once

#include <array>
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include "base/app_error.h"
#include "secrets/user_secret_file.h"

namespace vyr {

inline constexpr std::size_t kMachineKeyLabelLength = 23;
inline constexpr std::size_t kNonceSize = 12;
inline constexpr std::size_t kTagSize = 16;

// A 32-byte AES key, wiped when the object ends.
class MachineKey {
 public:
  MachineKey() = default;
  MachineKey(const MachineKey&) = default;
  MachineKey& operator=(const MachineKey&) = default;
  ~MachineKey();
  std::array<unsigned char, 32> bytes{};
};

// Where the cipher gets its key on each call. derive_machine_key is the real one; tests and fuzz
// targets inject a fixed key so that no file is touched.
using KeySource = std::function<AppResult<MachineKey>()>;

// The fixed 23-byte label mixed into every key, rebuilt at each call (it is not stored as one text).
std::string machine_key_label();

// SHA-256 of host ":" user label secret. Pure.
MachineKey derive_key_from(std::string_view host, std::string_view user, const CipherSecret& secret);

// The host name (gethostname, lossy UTF-8), "" when it cannot be read.
std::string key_host_name();
// The name of the effective user's account, "Unknown" when it cannot be read or is not valid UTF-8.
std::string key_user_name();

// A key source that derives from the given identity and secret at each call, touching no file
// (fuzz targets and tests).
KeySource key_source_from(std::string host, std::string user, const CipherSecret& secret);

// derive_key_from(key_host_name(), key_user_name(), secret of cipher_secret_path()), reading (or
// making, once) the secret file at each call. Fails only as load_or_create_cipher_secret fails.
AppResult<MachineKey> derive_machine_key();

// Seals plaintext: derives the key first (its failure comes back unchanged), then draws the nonce.
// The result is plaintext.size() + 28 bytes, owned by the caller.
AppResult<std::string> encrypt_secret(std::string_view plaintext);
AppResult<std::string> encrypt_secret_with(const KeySource& key, std::string_view plaintext);

// Opens a sealed value: derives the key first (its failure comes back unchanged, before any check of
// the input); under 12 bytes "Invalid encrypted data"; under 28 bytes or a tag mismatch "Decryption
// failed", with the partial plaintext wiped. The plaintext is owned by the caller.
AppResult<std::string> decrypt_secret(std::string_view sealed);
AppResult<std::string> decrypt_secret_with(const KeySource& key, std::string_view sealed);

// Seals with a given nonce of 12 bytes. Only for known-answer checks: a nonce must never repeat
// under one key.
AppResult<std::string> seal_with_nonce(const MachineKey& key, std::string_view nonce, std::string_view plaintext);

}  // namespace vyr
