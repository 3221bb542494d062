/*
 * Checks minisign signatures with libsodium. The public key file and the signature file each
 * arrive as base64 of their text, are split by lines_of, and each encoded line is decoded by
 * decode to an exact byte count before any fixed offset is read. Prehash builds the package's
 * BLAKE2b-512 digest chunk by chunk, and verify checks the signature over that digest, then the
 * global signature over the signature and trusted comment.
 */
#include "services/updater/minisign.h"

#include <sodium.h>

#include <cstring>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <vector>

#include "base/base64.h"

namespace vyr::minisign {
namespace {

constexpr std::size_t kKeyBytes = 42;        // "Ed" + key id + key
constexpr std::size_t kSignatureBytes = 74;  // algorithm + key id + signature
constexpr std::size_t kGlobalBytes = 64;
constexpr std::string_view kUntrusted = "untrusted comment: ";
constexpr std::string_view kTrusted = "trusted comment: ";

// If sodium_init fails the exception leaves the once flag unset, so the next caller tries again.
void init_sodium() {
  static std::once_flag once;
  std::call_once(once, [] {
    if (sodium_init() < 0) throw std::runtime_error("libsodium could not be initialised");
  });
}

// The lines of text, without their LF; a final LF ends the last line and starts none.
std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> lines;
  // Example: "a\n\nb\n" gives "a", "" and "b", and an empty text gives no lines; a second trailing
  // LF adds an empty line that the line-count checks then refuse.
  while (!text.empty()) {
    const std::size_t lf = text.find('\n');
    lines.push_back(text.substr(0, lf));
    if (lf == std::string_view::npos) break;
    text.remove_prefix(lf + 1);
  }
  return lines;
}

// Fails unless the decoded size is exactly expected, which lets callers read fixed offsets up to
// the end without bounds checks; e.g. a 41-byte key line fails as "the public key line holds 41
// bytes, not 42".
Result<std::string> decode(std::string_view text, std::size_t expected, std::string_view what) {
  std::string error;
  std::optional<std::string> bytes = base64_decode_strict(text, &error);
  if (!bytes) return Failure{std::string(what) + " is not base64: " + error};
  if (bytes->size() != expected) {
    return Failure{std::string(what) + " holds " + std::to_string(bytes->size()) + " bytes, not " +
                   std::to_string(expected)};
  }
  return std::move(*bytes);
}

const unsigned char* bytes_of(std::string_view s) { return reinterpret_cast<const unsigned char*>(s.data()); }

}  // namespace

Result<PublicKey> parse_public_key(std::string_view file_base64) {
  std::string error;
  const std::optional<std::string> file = base64_decode_strict(file_base64, &error);
  if (!file) return Failure{"the public key is not base64: " + error};
  const std::vector<std::string_view> lines = lines_of(*file);
  if (lines.size() != 2) return Failure{"the public key file does not have two lines"};
  Result<std::string> key = decode(lines[1], kKeyBytes, "the public key line");
  if (!key) return Failure{key.error()};
  // The 42 bytes split as 2 algorithm bytes, 8 key-id bytes from offset 2 and 32 key bytes from
  // offset 10; the file's first line is never looked at.
  if (key.value().compare(0, 2, "Ed") != 0) return Failure{"the public key is not an Ed25519 key"};
  PublicKey out;
  std::memcpy(out.key_id.data(), key.value().data() + 2, out.key_id.size());
  std::memcpy(out.key.data(), key.value().data() + 10, out.key.size());
  return out;
}

std::string key_id_text(const PublicKey& key) {
  std::uint64_t id = 0;
  // Byte 0 ends least significant: key-id bytes AB 01 00 00 00 00 00 00 give 0x01AB and the text
  // "1AB"; the do-while writes at least one digit.
  for (std::size_t i = key.key_id.size(); i-- > 0;) id = (id << 8) | key.key_id[i];
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  do {
    out.insert(out.begin(), kHex[id & 0xF]);
    id >>= 4;
  } while (id != 0);
  return out;
}

struct Prehash::State {
  crypto_generichash_state hash;
};

Prehash::Prehash() : state_(std::make_unique<State>()) {
  init_sodium();
  // Unkeyed BLAKE2b with a 64-byte output, the size of the array that finish fills and verify
  // checks.
  crypto_generichash_init(&state_->hash, nullptr, 0, 64);
}

Prehash::~Prehash() = default;

void Prehash::update(std::string_view chunk) { crypto_generichash_update(&state_->hash, bytes_of(chunk), chunk.size()); }

std::array<std::uint8_t, 64> Prehash::finish() {
  std::array<std::uint8_t, 64> digest{};
  crypto_generichash_final(&state_->hash, digest.data(), digest.size());
  return digest;
}

Status verify(std::string_view signature_base64, const std::array<std::uint8_t, 64>& digest, const PublicKey& key) {
  init_sodium();
  std::string error;
  const std::optional<std::string> file = base64_decode_strict(signature_base64, &error);
  if (!file) return Failure{"the signature is not base64: " + error};
  const std::vector<std::string_view> lines = lines_of(*file);
  if (lines.size() != 4 || !lines[0].starts_with(kUntrusted) || !lines[2].starts_with(kTrusted)) {
    return Failure{"the signature file is not in minisign form"};
  }
  Result<std::string> signature = decode(lines[1], kSignatureBytes, "the signature line");
  if (!signature) return Failure{signature.error()};
  Result<std::string> global = decode(lines[3], kGlobalBytes, "the global signature line");
  if (!global) return Failure{global.error()};

  const std::string_view sig = signature.value();
  // Offsets follow the 74-byte layout decode guaranteed: algorithm at 0–1, key id at 2–9,
  // signature at 10–73; "Ed" gets its own refusal before any other algorithm is called unknown.
  if (sig.substr(0, 2) == "Ed") return Failure{"legacy signatures are not accepted; the package must be prehashed"};
  if (sig.substr(0, 2) != "ED") return Failure{"the signature's algorithm is unknown"};
  if (std::memcmp(sig.data() + 2, key.key_id.data(), key.key_id.size()) != 0) {
    return Failure{"the package was signed with another key than " + key_id_text(key)};
  }
  const unsigned char* sig_bytes = bytes_of(sig) + 10;
  if (crypto_sign_verify_detached(sig_bytes, digest.data(), digest.size(), key.key.data()) != 0) {
    return Failure{"the signature does not match the package"};
  }
  // The global signature covers the 64 signature bytes followed by the trusted comment's text
  // after its prefix, so an altered comment fails here even when the package signature matched.
  const std::string_view comment = lines[2].substr(kTrusted.size());
  std::string signed_comment(sig.substr(10));
  signed_comment += comment;
  if (crypto_sign_verify_detached(bytes_of(global.value()), bytes_of(signed_comment), signed_comment.size(),
                                  key.key.data()) != 0) {
    return Failure{"the trusted comment's signature does not match"};
  }
  return Done{};
}

}  // namespace vyr::minisign
