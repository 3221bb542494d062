// The embedded page: its three assets, compiled into the program brotli-compressed, and the facts
// the asset server needs to answer for them under the content security policy. All data is static
// and read-only; every function here is safe to call from any thread and never fails.
#pragma once

#include <cstddef>
#include <span>
#include <string_view>

namespace vyr::ui {

// One file of the page.
struct EmbeddedAsset {
  std::string_view path;                  // the request path, "/index.html" or "/assets/…"
  std::string_view content_type;          // MIME type with "; charset=utf-8"
  std::span<const unsigned char> brotli;  // the file, brotli-compressed
  std::size_t size;                       // its length after decompression
};

// The page's assets, exactly three, sorted by path: one style sheet and one script under
// "/assets/", then "/index.html".
std::span<const EmbeddedAsset> embedded_assets();

// The hash sources of "/index.html"'s <script> bodies, in page order, each "'sha256-…'" (53
// characters), to be added to the policy's script-src of an HTML response.
std::span<const std::string_view> index_script_hashes();

// The text that "/index.html" carries where a response's nonce goes (the nonce attribute of its
// <style> tag). Every occurrence is to be replaced by that response's nonce.
std::string_view nonce_placeholder();

}  // namespace vyr::ui
