// The per-user random secret that is mixed into the at-rest key: 32 random bytes in a file of mode
// 0600, made once and never overwritten, deleted or replaced.
#pragma once

#include <array>
#include <cstddef>
#include <filesystem>

#include "base/app_error.h"

namespace vyr {

inline constexpr std::size_t kCipherSecretSize = 32;

// 32 bytes, wiped when the object ends.
class CipherSecret {
 public:
  CipherSecret() = default;
  CipherSecret(const CipherSecret&) = default;
  CipherSecret& operator=(const CipherSecret&) = default;
  ~CipherSecret();
  std::array<unsigned char, kCipherSecretSize> bytes{};
};

// Reads the secret at `path`. When nothing is there (ENOENT), makes it: creates the parent folders,
// draws 32 bytes from the secure random source ("RNG error" on failure) into a fresh temporary file
// of mode 0600 in the same folder, syncs it, and links it to `path`; when another process linked
// first (EEXIST), removes its own temporary file and reads the winner's. So any number of racing
// processes end with one secret, all of them holding it, and no temporary file left over.
// An existing path that is not a regular file of exactly 32 bytes, or any other failure, answers
// the Crypto error "Key init failed" and leaves whatever is there untouched. Thread-safe; logs
// nothing.
AppResult<CipherSecret> load_or_create_cipher_secret(const std::filesystem::path& path);

}  // namespace vyr
