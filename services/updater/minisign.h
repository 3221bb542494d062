// Minisign signatures over Ed25519 (libsodium): the public key of the updater settings, and the
// check of a package's signature while the package streams in. Only prehashed signatures ("ED",
// BLAKE2b-512 of the file) are accepted; the legacy form ("Ed", the whole file signed) is refused.
// No text built here holds key or signature bytes.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/result.h"

namespace vyr::minisign {

struct PublicKey {
  std::array<std::uint8_t, 8> key_id{};
  std::array<std::uint8_t, 32> key{};
};

// Reads a public key from the standard base64 of its .pub file: a comment line (not checked),
// then a line holding the base64 of 42 bytes, "Ed", the key id and the key. Fails with a text
// naming what is wrong.
Result<PublicKey> parse_public_key(std::string_view file_base64);

// The key's id as minisign prints it: upper-case hex of the 8 bytes read little-endian, without
// leading zeros.
std::string key_id_text(const PublicKey& key);

// The BLAKE2b-512 digest of a file fed in chunks, from any one thread at a time.
class Prehash {
 public:
  Prehash();
  ~Prehash();
  Prehash(const Prehash&) = delete;
  Prehash& operator=(const Prehash&) = delete;
  void update(std::string_view chunk);
  // The digest of everything fed; call once.
  std::array<std::uint8_t, 64> finish();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// Checks a .minisig file, given as the standard base64 of its text, against a file's prehash:
// four lines ("untrusted comment: …", base64 of 74 bytes, "trusted comment: …", base64 of 64
// bytes), algorithm "ED", the key id of key, the signature over the digest, and the global
// signature over the signature followed by the trusted comment's text. Fails with a text naming
// the first check that fails.
Status verify(std::string_view signature_base64, const std::array<std::uint8_t, 64>& digest, const PublicKey& key);

}  // namespace vyr::minisign
