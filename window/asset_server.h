// The asset server behind vyr://localhost/: answers a request path from the page's embedded,
// brotli-compressed assets, and puts the content security policy, with a fresh nonce, on every
// HTML answer. Pure functions; no window is needed, and any thread may call them.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ui/assets.h"

namespace vyr::window {

// What the server answers from. The spans and views are borrowed and must outlive every call.
struct AssetSite {
  std::span<const ui::EmbeddedAsset> assets;
  std::span<const std::string_view> script_hashes;  // added to script-src of HTML answers
  std::string_view nonce_placeholder;               // replaced in HTML bodies by the answer's nonce
  std::string policy;                               // the base policy, without hashes or nonce
};

struct AssetResponse {
  int status = 200;
  std::string content_type;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
};

// Answers one request path: "/" means "/index.html"; then the path itself, then the path plus
// ".html", else "/index.html" (the page routes for itself). The body is decompressed into a buffer
// of the recorded size. An HTML answer carries a Content-Security-Policy header from
// policy_with_nonce() and every occurrence of the placeholder in its body is replaced by nonce.
// A stored asset that does not decompress to its recorded size answers status 500 with an empty
// text/plain body (a broken build; never expected).
AssetResponse serve_asset(const AssetSite& site, std::string_view path, std::string_view nonce);

// The policy for one HTML answer: script-src gains the hashes, then 'nonce-N'; style-src gains
// 'nonce-N'. Other directives are unchanged and keep their order.
std::string policy_with_nonce(std::string_view policy, std::span<const std::string_view> script_hashes,
                              std::string_view nonce);

// 16 bytes from the system's secure random source, base64 (24 characters). Throws
// std::runtime_error when the random source fails.
std::string make_nonce();

}  // namespace vyr::window
