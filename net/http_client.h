// The program's one HTTP client: a blocking request over libcurl's easy interface, one fresh handle
// per call (nothing pooled), http and https only.
//
// Safety: no error text built here holds the URL, its query or a header value. curl's own
// descriptions name at most the host and port; the request line is never printed (no verbose
// output). A header value holding CR, LF, NUL or another control byte (HTAB allowed) is refused
// before anything is sent, without echoing it.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vyr::http {

enum class Method { Get, Post };

struct Header {
  std::string name;
  std::string value;
};

struct Request {
  Method method = Method::Get;
  std::string url;
  std::vector<Header> headers;  // sent as given, after curl's own; "Expect:" is added to posts
  std::string body;             // sent with Post only
  // Total time-out in whole seconds, covering connect, send and the whole reply. 0 elapses at
  // once (nothing is sent); none means no limit.
  std::optional<std::uint32_t> timeout_secs;
  // Stop reading once the final headers arrive (the body is never read); that stop is a success.
  bool headers_only = false;
  // Follow redirects (at most 10). When off, a 3xx is the final reply, Location or not.
  bool follow_redirects = true;
  // Refuse every scheme but https, for the request and for every redirect.
  bool https_only = false;
  // A connect time-out of its own, in whole seconds (none: timeout_secs covers the connect too).
  std::optional<std::uint32_t> connect_timeout_secs;
  // Abort when fewer than low_speed_bytes per second arrive for low_speed_secs seconds in a row
  // (both non-zero to apply): a stalled host ends as TimedOut, or BodyFailure after the headers.
  std::uint32_t low_speed_bytes = 0;
  std::uint32_t low_speed_secs = 0;
  // The most body bytes kept (0: no bound). A longer body stops the transfer as soon as it passes
  // the bound, so no more than this is ever held: BodyFailure with body_too_long set and the error
  // "reply body larger than N bytes". It bounds a reply of any status (not a body_sink's chunks).
  std::size_t max_body_bytes = 0;
  // When set, every chunk of a final 2xx body goes here, in order, and none is kept in body. The
  // second value is the announced length of the body, or -1 when the reply announces none. A reply
  // of another status stops at its headers (it answers Reply with its status) and reaches no sink.
  // Returning false stops the transfer: the outcome is BodyFailure, the reason the sink's to keep.
  std::function<bool(std::string_view chunk, std::int64_t announced_length)> body_sink;
};

enum class Outcome {
  Reply,           // status and whole body (or, headers_only, status alone)
  TimedOut,        // the time-out elapsed before the final headers arrived
  NetworkFailure,  // any other failure before the final headers: connect, TLS, URL, header value
  BodyFailure,     // final headers arrived (status set), then the body could not be read
  BuildFailure,    // the easy handle could not be made or configured
};

struct Response {
  Outcome outcome = Outcome::NetworkFailure;
  long status = 0;     // set for Reply and BodyFailure
  std::string body;    // raw bytes, Reply only (empty with a body_sink)
  std::string error;   // the description of every outcome but Reply
  bool body_too_long = false;  // BodyFailure because the body passed max_body_bytes

  // True when a status arrived (Reply or BodyFailure): false means no reply at all.
  bool has_status() const { return outcome == Outcome::Reply || outcome == Outcome::BodyFailure; }
};

// Calls curl_global_init once for the process (later calls do nothing). Call at start-up, before
// any thread performs a request; perform() calls it too, for tests and tools.
void global_init();

// Sends one request and waits for its outcome on the calling thread. Follows at most 10 redirects
// unless told not to (curl keeps custom Authorization headers off other hosts); TLS verification, proxy variables and
// HTTP/2 stay as curl sets them. Never throws but for memory. Safe to call from any number of
// threads at once.
Response perform(const Request& request);

// A status as "<code> <standard reason phrase>" ("202 Accepted", "307 Temporary Redirect"), or
// "<code> <unknown status code>" for a code without one ("599 <unknown status code>"). Pure.
std::string status_text(long status);

// True when status is 200 to 299.
inline bool is_success(long status) { return status >= 200 && status <= 299; }

// True when value may travel as a header value: no CR, LF, NUL or other control byte but HTAB.
bool valid_header_value(std::string_view value);

// Percent-escapes every byte but A-Z a-z 0-9 - . _ ~ (curl_easy_escape).
std::string escape(std::string_view text);

}  // namespace vyr::http
