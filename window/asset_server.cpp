/*
 * Serves the page's embedded files. serve_asset picks an asset by path and inflates its brotli
 * data into the body. For HTML it swaps the nonce placeholder for the answer's nonce and adds a
 * Content-Security-Policy built by policy_with_nonce. make_nonce draws those nonces from OpenSSL's
 * random source.
 */
#include "window/asset_server.h"

#include <brotli/decode.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <array>
#include <stdexcept>

namespace vyr::window {
namespace {

const ui::EmbeddedAsset* find_asset(std::span<const ui::EmbeddedAsset> assets, std::string_view path) {
  for (const ui::EmbeddedAsset& asset : assets) {
    if (asset.path == path) return &asset;
  }
  return nullptr;
}

bool decompress(const ui::EmbeddedAsset& asset, std::string& out) {
  // The buffer is exactly the recorded size, so output longer than that fails the decode and
  // output shorter fails the size check below.
  out.assign(asset.size, '\0');
  std::size_t size = out.size();
  const auto result = BrotliDecoderDecompress(asset.brotli.size(), asset.brotli.data(), &size,
                                              reinterpret_cast<std::uint8_t*>(out.data()));
  return result == BROTLI_DECODER_RESULT_SUCCESS && size == asset.size;
}

void replace_all(std::string& text, std::string_view from, std::string_view to) {
  if (from.empty()) return;
  // Searching resumes after the inserted text, so a replacement that contains from is not
  // rescanned and cannot loop.
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
}

}  // namespace

std::string policy_with_nonce(std::string_view policy, std::span<const std::string_view> script_hashes,
                              std::string_view nonce) {
  const std::string nonce_source = "'nonce-" + std::string(nonce) + "'";
  std::string out;
  std::size_t start = 0;
  // Splits on "; " and keeps the order. For example, "default-src 'self'; script-src 'self'" with
  // hash H and nonce N becomes "default-src 'self'; script-src 'self' H 'nonce-N'".
  while (start <= policy.size()) {
    std::size_t end = policy.find("; ", start);
    if (end == std::string_view::npos) end = policy.size();
    std::string directive(policy.substr(start, end - start));
    // Only a directive named exactly script-src or style-src matches, so script-src-elem is left
    // unchanged.
    if (directive.starts_with("script-src ") || directive == "script-src") {
      for (std::string_view hash : script_hashes) directive += ' ' + std::string(hash);
      directive += ' ' + nonce_source;
    } else if (directive.starts_with("style-src ") || directive == "style-src") {
      directive += ' ' + nonce_source;
    }
    if (!out.empty()) out += "; ";
    out += directive;
    start = end + 2;
  }
  return out;
}

AssetResponse serve_asset(const AssetSite& site, std::string_view path, std::string_view nonce) {
  const ui::EmbeddedAsset* asset = nullptr;
  if (path == "/") path = "/index.html";
  asset = find_asset(site.assets, path);
  // An unknown path such as /about tries /about.html, then falls to /index.html so the page can
  // route it.
  if (!asset) asset = find_asset(site.assets, std::string(path) + ".html");
  if (!asset) asset = find_asset(site.assets, "/index.html");

  AssetResponse response;
  if (!asset || !decompress(*asset, response.body)) {
    return {.status = 500, .content_type = "text/plain; charset=utf-8"};
  }
  response.content_type = std::string(asset->content_type);
  if (asset->content_type.starts_with("text/html")) {
    replace_all(response.body, site.nonce_placeholder, nonce);
    response.headers.emplace_back("Content-Security-Policy", policy_with_nonce(site.policy, site.script_hashes, nonce));
  }
  return response;
}

std::string make_nonce() {
  std::array<unsigned char, 16> bytes{};
  if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) {
    throw std::runtime_error("the secure random source failed");
  }
  // Base64 of 16 bytes needs 4*((16+2)/3) = 24 characters plus the NUL that EVP_EncodeBlock
  // writes, so 25; the returned string keeps the 24.
  std::array<unsigned char, 4 * ((bytes.size() + 2) / 3) + 1> text{};
  const int length = EVP_EncodeBlock(text.data(), bytes.data(), static_cast<int>(bytes.size()));
  return std::string(reinterpret_cast<const char*>(text.data()), static_cast<std::size_t>(length));
}

}  // namespace vyr::window
