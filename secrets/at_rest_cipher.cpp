/*
 * Derives a per-machine AES-256-GCM key and seals or opens stored values with it.
 * derive_machine_key loads the per-user secret and hashes it with the host name, the user name and
 * the unmasked label into a MachineKey. encrypt_secret_with and decrypt_secret_with call their
 * KeySource first, then run seal or the decryption written out in place. seal lays out nonce,
 * ciphertext and tag in one string, and decryption splits that same layout. Key material, label
 * copies and failed outputs are cleansed with OPENSSL_cleanse.
 */
#include "secrets/at_rest_cipher.h"

#include <cerrno>
#include <memory>
#include <pwd.h>
#include <unistd.h>
#include <vector>

#include <climits>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include "platform/app_paths.h"
#include "base/text.h"

namespace vyr {
namespace {

// MACHINE_KEY_LABEL is kept masked in the program image and unmasked at run time.
constexpr unsigned char kLabelMask = 0x5c;

// Holds the label XORed byte by byte with kLabelMask; only this form is a constant.
struct MaskedLabel {
  std::array<unsigned char, kMachineKeyLabelLength> bytes{};
};

// consteval runs the masking at compile time. N counts the literal's terminating NUL, hence N - 1
// in the assert and the loop stopping before the last character.
template <std::size_t N>
consteval MaskedLabel mask_label(const char (&text)[N]) {
  static_assert(N - 1 == kMachineKeyLabelLength, "the key label must be 23 bytes");
  MaskedLabel out;
  for (std::size_t i = 0; i + 1 < N; ++i) out.bytes[i] = static_cast<unsigned char>(text[i]) ^ kLabelMask;
  return out;
}

constexpr MaskedLabel MACHINE_KEY_LABEL = mask_label("halden-at-rest-key-v1.0");

// Wipes a byte string's contents before it goes.
struct Wiped {
  // Bound by reference, so the destructor cleanses whatever the string holds when the enclosing
  // scope ends, on every return path.
  std::string& s;
  ~Wiped() { OPENSSL_cleanse(s.data(), s.size()); }
};

using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;

CipherCtx new_ctx() { return CipherCtx(EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free); }

const unsigned char* bytes_of(std::string_view s) { return reinterpret_cast<const unsigned char*>(s.data()); }
unsigned char* bytes_of(std::string& s) { return reinterpret_cast<unsigned char*>(s.data()); }

// GCM adds no padding, so EncryptUpdate writes exactly plaintext.size() bytes and Final writes
// none. For a 5-byte plaintext the result is 33 bytes: nonce at 0-11, ciphertext at 12-16, tag at
// 17-32.
AppResult<std::string> seal(const MachineKey& key, std::string_view nonce, std::string_view plaintext) {
  CipherCtx ctx = new_ctx();
  // The cipher is chosen and the IV length set before key and nonce are given. The nonce must hold
  // kNonceSize bytes, since they are read as the IV.
  if (!ctx || EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(kNonceSize), nullptr) != 1 ||
      EVP_EncryptInit_ex(ctx.get(), nullptr, nullptr, key.bytes.data(), bytes_of(nonce)) != 1)
    return AppError::crypto("Key init failed");
  // OpenSSL takes int lengths, so the whole sealed size must fit in INT_MAX.
  if (plaintext.size() > static_cast<std::size_t>(INT_MAX) - kNonceSize - kTagSize)
    return AppError::crypto("Encryption failed");
  std::string out(kNonceSize + plaintext.size() + kTagSize, '\0');
  out.replace(0, kNonceSize, nonce);
  int len = 0;
  // An empty plaintext skips Update and leaves len at 0, so Final and the tag still run.
  bool ok = plaintext.empty() || EVP_EncryptUpdate(ctx.get(), bytes_of(out) + kNonceSize, &len, bytes_of(plaintext),
                                                   static_cast<int>(plaintext.size())) == 1;
  int tail = 0;
  ok = ok && EVP_EncryptFinal_ex(ctx.get(), bytes_of(out) + kNonceSize + len, &tail) == 1 &&
       EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(kTagSize),
                           bytes_of(out) + kNonceSize + plaintext.size()) == 1;
  // On any failure the partly written output is cleansed before the error returns.
  if (!ok) {
    OPENSSL_cleanse(out.data(), out.size());
    return AppError::crypto("Encryption failed");
  }
  return out;
}

}  // namespace

MachineKey::~MachineKey() { OPENSSL_cleanse(bytes.data(), bytes.size()); }

std::string machine_key_label() {
  std::string label(kMachineKeyLabelLength, '\0');
  for (std::size_t i = 0; i < kMachineKeyLabelLength; ++i)
    label[i] = static_cast<char>(MACHINE_KEY_LABEL.bytes[i] ^ kLabelMask);
  return label;
}

// Example: host "pc" and user "ann" give "pc:ann", then the 23 label bytes and the 32 secret
// bytes, so 61 bytes are hashed. reserve sizes the buffer up front so the appends do not
// reallocate and leave unwiped copies behind.
MachineKey derive_key_from(std::string_view host, std::string_view user, const CipherSecret& secret) {
  std::string material;
  Wiped wipe_material{material};
  material.reserve(host.size() + 1 + user.size() + kMachineKeyLabelLength + secret.bytes.size());
  material += host;
  material += ':';
  material += user;
  std::string label = machine_key_label();
  material += label;
  // The label copy is cleansed at once; material keeps its own copy until wipe_material runs.
  OPENSSL_cleanse(label.data(), label.size());
  material.append(reinterpret_cast<const char*>(secret.bytes.data()), secret.bytes.size());
  MachineKey key;
  SHA256(bytes_of(std::string_view(material)), material.size(), key.bytes.data());
  return key;
}

std::string key_host_name() {
  // Two spare bytes, and passing sizeof buf - 1, keep a NUL at the end even when gethostname
  // truncates without terminating.
  char buf[HOST_NAME_MAX + 2] = {};
  if (::gethostname(buf, sizeof buf - 1) != 0) return "";
  buf[sizeof buf - 1] = '\0';
  return lossy_utf8(buf);
}

std::string key_user_name() {
  // Starts at the system's suggested size, or at 1024 when it gives none.
  long size_hint = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buf(size_hint > 0 ? static_cast<std::size_t>(size_hint) : 1024);
  for (;;) {
    passwd entry{};
    passwd* found = nullptr;
    const int rc = ::getpwuid_r(::geteuid(), &entry, buf.data(), buf.size(), &found);
    // ERANGE doubles the buffer: 1024 reaches 1 MiB after ten doublings, and an ERANGE at that
    // size falls through to "Unknown".
    if (rc == ERANGE && buf.size() < (1u << 20)) {
      buf.resize(buf.size() * 2);
      continue;
    }
    if (rc != 0 || !found || !entry.pw_name) return "Unknown";
    std::string name(entry.pw_name);
    return is_valid_utf8(name) ? name : "Unknown";
  }
}

KeySource key_source_from(std::string host, std::string user, const CipherSecret& secret) {
  // host, user and a copy of secret are captured by value, so the source outlives its arguments
  // and derives afresh at each call.
  return [host = std::move(host), user = std::move(user), secret]() -> AppResult<MachineKey> {
    return derive_key_from(host, user, secret);
  };
}

AppResult<MachineKey> derive_machine_key() {
  AppResult<CipherSecret> secret = load_or_create_cipher_secret(cipher_secret_path());
  if (!secret) return secret.error();
  return derive_key_from(key_host_name(), key_user_name(), secret.value());
}

AppResult<std::string> encrypt_secret(std::string_view plaintext) {
  return encrypt_secret_with(derive_machine_key, plaintext);
}

AppResult<std::string> decrypt_secret(std::string_view sealed) {
  return decrypt_secret_with(derive_machine_key, sealed);
}

AppResult<std::string> encrypt_secret_with(const KeySource& key_source, std::string_view plaintext) {
  AppResult<MachineKey> key = key_source();
  if (!key) return key.error();
  unsigned char nonce[kNonceSize];
  if (RAND_bytes(nonce, sizeof nonce) != 1) return AppError::crypto("RNG error");
  return seal(key.value(), std::string_view(reinterpret_cast<const char*>(nonce), sizeof nonce), plaintext);
}

AppResult<std::string> seal_with_nonce(const MachineKey& key, std::string_view nonce, std::string_view plaintext) {
  // seal reads kNonceSize bytes from nonce as the IV, so a nonce of any other length is refused
  // here.
  if (nonce.size() != kNonceSize) return AppError::crypto("Key init failed");
  return seal(key, nonce, plaintext);
}

AppResult<std::string> decrypt_secret_with(const KeySource& key_source, std::string_view sealed) {
  AppResult<MachineKey> key = key_source();
  if (!key) return key.error();
  // This check lets the init below read the first 12 bytes of sealed as the IV.
  if (sealed.size() < kNonceSize) return AppError::crypto("Invalid encrypted data");
  CipherCtx ctx = new_ctx();
  if (!ctx || EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(kNonceSize), nullptr) != 1 ||
      EVP_DecryptInit_ex(ctx.get(), nullptr, nullptr, key.value().bytes.data(), bytes_of(sealed)) != 1)
    return AppError::crypto("Key init failed");
  if (sealed.size() < kNonceSize + kTagSize || sealed.size() > static_cast<std::size_t>(INT_MAX))
    return AppError::crypto("Decryption failed");

  // Example: 33 sealed bytes give a 5-byte body at offset 12, with the tag in the last 16 bytes.
  const std::string_view body = sealed.substr(kNonceSize, sealed.size() - kNonceSize - kTagSize);
  std::string tag(sealed.substr(sealed.size() - kTagSize));
  std::string out(body.size(), '\0');
  int len = 0;
  bool ok = body.empty() ||
            EVP_DecryptUpdate(ctx.get(), bytes_of(out), &len, bytes_of(body), static_cast<int>(body.size())) == 1;
  // The expected tag must be set before DecryptFinal, which compares it; a positive return means
  // the tag matched.
  ok = ok && EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(kTagSize), tag.data()) == 1;
  int tail = 0;
  ok = ok && EVP_DecryptFinal_ex(ctx.get(), bytes_of(out) + len, &tail) > 0;
  if (!ok) {
    OPENSSL_cleanse(out.data(), out.size());
    return AppError::crypto("Decryption failed");
  }
  return out;
}

}  // namespace vyr
