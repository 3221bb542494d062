/*
 * Encodes through OpenSSL's EVP_EncodeBlock and decodes with its own bit accumulator. This lets
 * decoding reject any text the encoder would not have produced and report the position.
 */
#include "base/base64.h"

#include <cstdint>

#include <openssl/evp.h>

namespace vyr {
namespace {

// Answers -1 for every byte outside the alphabet, "=" and whitespace included, so the caller
// rejects them.
int symbol_value(unsigned char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

}  // namespace

std::string base64_encode(std::string_view bytes) {
  // Four characters per started group of three bytes: 5 bytes give 4 * 2 = 8 characters.
  std::string out(4 * ((bytes.size() + 2) / 3), '\0');
  if (bytes.empty()) return out;
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
  out.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
  return out;
}

std::optional<std::string> base64_decode_strict(std::string_view text, std::string* error) {
  // The length is checked before any symbol: "abc" fails here with length 3.
  if (text.size() % 4 != 0) {
    *error = "invalid length " + std::to_string(text.size()) + " (not a multiple of 4)";
    return std::nullopt;
  }
  std::size_t padding = 0;
  // Only the last one or two characters count as padding. An "=" earlier falls into the symbol
  // loop, which reports it as invalid padding.
  if (!text.empty() && text.back() == '=') padding = text.size() >= 2 && text[text.size() - 2] == '=' ? 2 : 1;
  const std::size_t symbols = text.size() - padding;
  std::string out;
  // error is written on every failure path, so callers must pass a non-null pointer.
  out.reserve(symbols * 3 / 4);
  std::uint32_t acc = 0;
  int bits = 0;
  for (std::size_t i = 0; i < symbols; ++i) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    const int v = symbol_value(c);
    if (v < 0) {
      *error = c == '=' ? "invalid padding at offset " + std::to_string(i)
                        : "invalid byte " + std::to_string(c) + " at offset " + std::to_string(i);
      return std::nullopt;
    }
    // acc keeps growing past 32 bits of shifting, but only its low 14 bits are ever read, so bits
    // lost off the top do no harm.
    acc = (acc << 6) | static_cast<std::uint32_t>(v);
    bits += 6;
    // Each symbol adds 6 bits and every full 8 yields a byte. "AB==" gives 12 bits: one byte with
    // 4 left over, and because 'B' is 1 those bits are non-zero, so the check below rejects it.
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((acc >> bits) & 0xFF));
    }
  }
  // Bits left over belong to no byte and must be zero (else two texts would give the same bytes).
  if (bits > 0 && (acc & ((1u << bits) - 1)) != 0) {
    *error = "invalid last symbol at offset " + std::to_string(symbols - 1);
    return std::nullopt;
  }
  return out;
}

}  // namespace vyr
