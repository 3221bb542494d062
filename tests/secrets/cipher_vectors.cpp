// Prints AES-256-GCM vectors sealed by our cipher, one per line: key nonce plaintext sealed (hex).
// A Python script checks each with the cryptography module.
#include <cstdio>
#include <string>

#include "base/text.h"
#include "secrets/at_rest_cipher.h"

int main() {
  std::uint32_t state = 12345;
  auto next = [&] {
    state = state * 1103515245u + 12345u;
    return static_cast<char>(state >> 16);
  };
  for (std::size_t length : {0, 1, 15, 16, 17, 31, 32, 33, 100, 1000}) {
    for (int round = 0; round < 2; ++round) {
      vyr::MachineKey key;
      std::string nonce(12, '\0');
      std::string plain(length, '\0');
      if (round == 1) {
        for (auto& b : key.bytes) b = static_cast<unsigned char>(next());
        for (char& c : nonce) c = next();
        for (char& c : plain) c = next();
      }
      vyr::AppResult<std::string> sealed = vyr::seal_with_nonce(key, nonce, plain);
      if (!sealed.ok()) return 1;
      const std::string_view key_bytes(reinterpret_cast<const char*>(key.bytes.data()), key.bytes.size());
      std::printf("%s %s %s %s\n", vyr::hex_lower(key_bytes).c_str(), vyr::hex_lower(nonce).c_str(),
                  vyr::hex_lower(plain).c_str(), vyr::hex_lower(sealed.value()).c_str());
    }
  }
  return 0;
}
