/*
 * Carries out one blocking HTTP or HTTPS request on a fresh curl easy handle. perform() checks the
 * URL and header values, builds the header list and options, then runs the transfer while
 * on_header and on_body fill a Transfer record; perform() reads that record to choose the Response
 * outcome. on_header tracks each head's status and Location so that interim and followed heads are
 * passed over, and it aborts at the final head for headers-only requests or for non-2xx replies to
 * a sink. on_body streams chunks to the sink or appends them to the kept body within max_body.
 */
#include "net/http_client.h"

#include <curl/curl.h>

#include <cctype>
#include <memory>
#include <mutex>
#include <strings.h>

#include "base/result.h"

namespace vyr::http {

namespace {

// What the callbacks learn during one perform.
struct Transfer {
  // Status of the head being read; each status line resets it, so after redirects it holds the
  // last head's status.
  long status = 0;
  bool final_headers = false;  // the head of the reply that curl hands over (not an interim one)
  bool has_location = false;   // the current head carries a non-empty Location
  // Copied from the request; on_header stops the transfer at the final head when it is set.
  bool headers_only = false;
  bool follow = true;          // redirects are followed: a 3xx with Location is not the reply
  // Set only when on_header returned 0 on purpose, so perform() can tell that write error from a
  // real one.
  bool stopped_at_headers = false;
  std::string body;
  // The handle, so on_body can ask curl for the announced body length.
  CURL* easy = nullptr;
  const std::function<bool(std::string_view, std::int64_t)>* sink = nullptr;  // set: 2xx bodies go there
  // Set when the sink returned false; perform() then reports BodyFailure with a fixed message.
  bool sink_stopped = false;
  std::size_t max_body = 0;  // 0: no bound
  // Set when on_body refused a chunk that would pass max_body.
  bool body_too_long = false;
};

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// Called once per header line, status lines and the blank line included.
size_t on_header(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t length = size * count;
  std::string_view line(data, length);
  // A status line starts a new head (interim, redirect or final): parse the digits after the first
  // space and forget what the previous head said about Location.
  if (line.starts_with("HTTP/")) {
    const size_t space = line.find(' ');
    long status = 0;
    // With no space the loop starts at the end and status stays 0; "HTTP/1.1 204 No Content" gives
    // 204.
    for (size_t i = space == std::string_view::npos ? line.size() : space + 1;
         i < line.size() && std::isdigit(static_cast<unsigned char>(line[i])); ++i) {
      status = status * 10 + (line[i] - '0');
      // Caps the value so a long digit run cannot overflow long; a capped value is above 999 and
      // matches no reason phrase.
      if (status > 999) break;
    }
    t->status = status;
    t->final_headers = false;
    t->has_location = false;
    return length;
  }
  // The blank line ends a head. A 1xx head, and a 3xx with Location when following, are passed
  // over because curl reads another head after them; any other head is final.
  if (line == "\r\n" || line == "\n") {
    const bool informational = t->status >= 100 && t->status < 200;
    const bool followed = t->follow && t->status >= 300 && t->status < 400 && t->has_location;
    if (!informational && !followed) {
      t->final_headers = true;
      // A sink takes 2xx bodies only: any other reply ends at its status.
      if (t->headers_only || (t->sink && !is_success(t->status))) {
        t->stopped_at_headers = true;
        return 0;  // aborts the transfer: the caller wanted the status only
      }
    }
    return length;
  }
  // Matches "location:" in any case and counts it only when a non-blank byte follows the colon;
  // "Location:  \r\n" does not count.
  if (length >= 9 && strncasecmp(data, "location:", 9) == 0) {
    for (size_t i = 9; i < length; ++i) {
      if (!is_blank(data[i])) {
        t->has_location = true;
        break;
      }
    }
  }
  return length;
}

size_t on_body(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t length = size * count;
  // Bodies of interim heads and followed redirects are consumed and dropped.
  if (!t->final_headers) return length;
  if (t->sink) {
    curl_off_t announced = -1;  // read here: after redirects, it is the final reply's length
    if (curl_easy_getinfo(t->easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &announced) != CURLE_OK) announced = -1;
    // The -1 from a failed lookup or an unannounced length reaches the sink as "none announced".
    if (!(*t->sink)(std::string_view(data, length), static_cast<std::int64_t>(announced))) {
      t->sink_stopped = true;
      return 0;  // aborts the transfer
    }
    return length;
  }
  // Written as a subtraction so the check cannot overflow; body.size() never passes max_body, so
  // it cannot underflow. Max 10, 8 kept, a 3-byte chunk: 3 > 2, so it is refused before any of it
  // is kept.
  if (t->max_body > 0 && length > t->max_body - t->body.size()) {
    t->body_too_long = true;
    return 0;  // aborts the transfer
  }
  t->body.append(data, length);
  return length;
}

// These deleters let unique_ptr release curl objects on every early return in perform and
// check_url.
struct EasyDeleter {
  void operator()(CURL* h) const { curl_easy_cleanup(h); }
};
struct ListDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
struct UrlDeleter {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};

// Builds a Response without a status, for the outcomes that carry only an error.
Response failure(Outcome outcome, std::string error) {
  Response r;
  r.outcome = outcome;
  r.error = std::move(error);
  return r;
}

// Names must be visible ASCII without ':' or ';', the two bytes that mark the name's end in the
// header lines perform builds.
bool valid_header_name(std::string_view name) {
  if (name.empty()) return false;
  for (char c : name) {
    const auto u = static_cast<unsigned char>(c);
    if (u <= 0x20 || u >= 0x7F || c == ':' || c == ';') return false;
  }
  return true;
}

// Refuses every scheme but http and https before curl sees the URL; a scheme-less address is not
// guessed into http. Fails with curl's description of what is wrong.
Status check_url(const std::string& url, bool https_only) {
  // An embedded NUL would make c_str() cut the URL short, so curl would parse a different address
  // than the one given.
  if (url.find('\0') != std::string::npos) return Failure{curl_url_strerror(CURLUE_MALFORMED_INPUT)};
  std::unique_ptr<CURLU, UrlDeleter> handle(curl_url());
  if (!handle) return Failure{curl_url_strerror(CURLUE_OUT_OF_MEMORY)};
  // Flags of 0 mean no scheme guessing, so an address without a scheme fails here.
  if (CURLUcode rc = curl_url_set(handle.get(), CURLUPART_URL, url.c_str(), 0); rc != CURLUE_OK) {
    return Failure{curl_url_strerror(rc)};
  }
  char* scheme = nullptr;
  if (curl_url_get(handle.get(), CURLUPART_SCHEME, &scheme, 0) != CURLUE_OK || !scheme) {
    return Failure{curl_url_strerror(CURLUE_NO_SCHEME)};
  }
  // https is accepted in every case and http only when https_only is off; both are compared
  // case-insensitively.
  const bool web = (!https_only && strcasecmp(scheme, "http") == 0) || strcasecmp(scheme, "https") == 0;
  curl_free(scheme);
  if (!web) return Failure{curl_url_strerror(CURLUE_UNSUPPORTED_SCHEME)};
  return Done{};
}

struct Reason {
  long code;
  const char* phrase;
};

// Standard reason phrases, scanned in order by status_text.
constexpr Reason kReasons[] = {
    {100, "Continue"}, {101, "Switching Protocols"}, {102, "Processing"}, {103, "Early Hints"},
    {200, "OK"}, {201, "Created"}, {202, "Accepted"}, {203, "Non-Authoritative Information"},
    {204, "No Content"}, {205, "Reset Content"}, {206, "Partial Content"}, {207, "Multi-Status"},
    {208, "Already Reported"}, {226, "IM Used"},
    {300, "Multiple Choices"}, {301, "Moved Permanently"}, {302, "Found"}, {303, "See Other"},
    {304, "Not Modified"}, {305, "Use Proxy"}, {307, "Temporary Redirect"}, {308, "Permanent Redirect"},
    {400, "Bad Request"}, {401, "Unauthorized"}, {402, "Payment Required"}, {403, "Forbidden"},
    {404, "Not Found"}, {405, "Method Not Allowed"}, {406, "Not Acceptable"},
    {407, "Proxy Authentication Required"}, {408, "Request Timeout"}, {409, "Conflict"}, {410, "Gone"},
    {411, "Length Required"}, {412, "Precondition Failed"}, {413, "Payload Too Large"}, {414, "URI Too Long"},
    {415, "Unsupported Media Type"}, {416, "Range Not Satisfiable"}, {417, "Expectation Failed"},
    {418, "I'm a teapot"}, {421, "Misdirected Request"}, {422, "Unprocessable Entity"}, {423, "Locked"},
    {424, "Failed Dependency"}, {425, "Too Early"}, {426, "Upgrade Required"}, {428, "Precondition Required"},
    {429, "Too Many Requests"}, {431, "Request Header Fields Too Large"},
    {451, "Unavailable For Legal Reasons"},
    {500, "Internal Server Error"}, {501, "Not Implemented"}, {502, "Bad Gateway"},
    {503, "Service Unavailable"}, {504, "Gateway Timeout"}, {505, "HTTP Version Not Supported"},
    {506, "Variant Also Negotiates"}, {507, "Insufficient Storage"}, {508, "Loop Detected"},
    {510, "Not Extended"}, {511, "Network Authentication Required"},
};

}  // namespace

std::string status_text(long status) {
  for (const Reason& r : kReasons) {
    if (r.code == status) return std::to_string(status) + " " + r.phrase;
  }
  return std::to_string(status) + " <unknown status code>";
}

void global_init() {
  // std::call_once makes concurrent first calls wait until the one running curl_global_init has
  // finished.
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

bool valid_header_value(std::string_view value) {
  // HTAB is the only control byte allowed; bytes 0x80 and above pass.
  for (char c : value) {
    const auto u = static_cast<unsigned char>(c);
    if ((u < 0x20 && c != '\t') || u == 0x7F) return false;
  }
  return true;
}

std::string escape(std::string_view text) {
  global_init();
  char* escaped = curl_easy_escape(nullptr, text.data(), static_cast<int>(text.size()));
  // A null result from curl is returned as an empty string.
  if (!escaped) return {};
  std::string out(escaped);
  curl_free(escaped);
  return out;
}

Response perform(const Request& request) {
  global_init();
  // curl reads a time-out of 0 as "none": elapse at once instead, before anything is sent.
  if (request.timeout_secs && *request.timeout_secs == 0) {
    return failure(Outcome::TimedOut, "Operation timed out after 0 milliseconds with 0 bytes received");
  }
  // URL and header checks fail as NetworkFailure, the outcome documented for a bad URL or header
  // value.
  if (Status url = check_url(request.url, request.https_only); !url) return failure(Outcome::NetworkFailure, url.error());
  for (const Header& h : request.headers) {
    if (!valid_header_name(h.name) || !valid_header_value(h.value)) {
      return failure(Outcome::NetworkFailure, "invalid header value");
    }
  }

  std::unique_ptr<CURL, EasyDeleter> easy(curl_easy_init());
  if (!easy) return failure(Outcome::BuildFailure, curl_easy_strerror(CURLE_FAILED_INIT));
  CURL* h = easy.get();

  curl_slist* raw_list = nullptr;
  std::unique_ptr<curl_slist, ListDeleter> list;
  // curl_slist_append returns the list head, or null and leaves the old list intact; list follows
  // raw_list so the whole list is freed on every return.
  auto add_header = [&](const std::string& line) {
    curl_slist* next = curl_slist_append(raw_list, line.c_str());
    if (!next) return false;
    raw_list = next;
    // Releasing before reset keeps reset from freeing the head it is about to take back when
    // append returned the same pointer.
    list.release();
    list.reset(raw_list);
    return true;
  };
  for (const Header& hd : request.headers) {
    // "Name:" alone would remove a header; "Name;" sends it with an empty value.
    const std::string line = hd.value.empty() ? hd.name + ";" : hd.name + ": " + hd.value;
    if (!add_header(line)) return failure(Outcome::BuildFailure, curl_easy_strerror(CURLE_OUT_OF_MEMORY));
  }
  // An empty "Expect:" removes curl's "Expect: 100-continue" on posts, so the body is sent without
  // waiting for an interim reply.
  if (request.method == Method::Post && !add_header("Expect:")) {
    return failure(Outcome::BuildFailure, curl_easy_strerror(CURLE_OUT_OF_MEMORY));
  }

  Transfer transfer;
  transfer.headers_only = request.headers_only;
  transfer.follow = request.follow_redirects;
  transfer.max_body = request.max_body_bytes;
  transfer.easy = h;
  if (request.body_sink) transfer.sink = &request.body_sink;
  // curl writes its detailed failure message here; it is cleared before perform so description()
  // can tell whether one was written.
  char error_buffer[CURL_ERROR_SIZE];
  error_buffer[0] = '\0';

  CURLcode rc = CURLE_OK;
  // After the first failing option every later call is skipped, so rc keeps that first error.
  auto set = [&](CURLoption option, auto value) {
    if (rc == CURLE_OK) rc = curl_easy_setopt(h, option, value);
  };
  set(CURLOPT_NOSIGNAL, 1L);
  set(CURLOPT_VERBOSE, 0L);
  set(CURLOPT_ERRORBUFFER, error_buffer);
  set(CURLOPT_URL, request.url.c_str());
  // The same list guards redirects, so an https_only request is never redirected to plain http.
  const char* protocols = request.https_only ? "https" : "http,https";
  set(CURLOPT_PROTOCOLS_STR, protocols);
  set(CURLOPT_REDIR_PROTOCOLS_STR, protocols);
  set(CURLOPT_FOLLOWLOCATION, request.follow_redirects ? 1L : 0L);
  set(CURLOPT_MAXREDIRS, 10L);
  set(CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  if (request.timeout_secs) {
    const long ms = static_cast<long>(*request.timeout_secs) * 1000L;  // 64-bit long: no overflow
    set(CURLOPT_TIMEOUT_MS, ms);
    set(CURLOPT_CONNECTTIMEOUT_MS, ms);
  }
  // Set after the total time-out so its own connect limit replaces the one copied from
  // timeout_secs; a value of 0 keeps that copy.
  if (request.connect_timeout_secs && *request.connect_timeout_secs > 0) {
    set(CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(*request.connect_timeout_secs) * 1000L);
  }
  if (request.low_speed_bytes > 0 && request.low_speed_secs > 0) {
    set(CURLOPT_LOW_SPEED_LIMIT, static_cast<long>(request.low_speed_bytes));
    set(CURLOPT_LOW_SPEED_TIME, static_cast<long>(request.low_speed_secs));
  }
  set(CURLOPT_HEADERFUNCTION, &on_header);
  set(CURLOPT_HEADERDATA, &transfer);
  set(CURLOPT_WRITEFUNCTION, &on_body);
  set(CURLOPT_WRITEDATA, &transfer);
  // POSTFIELDS points into request.body without copying, so the body must live until
  // curl_easy_perform returns, which holds here.
  if (request.method == Method::Post) {
    set(CURLOPT_POST, 1L);
    set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
    set(CURLOPT_POSTFIELDS, request.body.data());
  } else {
    set(CURLOPT_HTTPGET, 1L);
  }
  // Set only when at least one header line was added; list frees it when perform returns.
  if (raw_list) set(CURLOPT_HTTPHEADER, raw_list);
  if (rc != CURLE_OK) return failure(Outcome::BuildFailure, curl_easy_strerror(rc));

  error_buffer[0] = '\0';
  // Runs the whole transfer on this thread; the callbacks fill transfer as data arrives.
  rc = curl_easy_perform(h);
  auto description = [&] {
    return error_buffer[0] != '\0' ? std::string(error_buffer) : std::string(curl_easy_strerror(rc));
  };

  Response response;
  // The write error caused by on_header's deliberate stop at the final head counts as a reply.
  if (rc == CURLE_OK || (rc == CURLE_WRITE_ERROR && transfer.stopped_at_headers)) {
    response.outcome = Outcome::Reply;
    response.status = transfer.status;
    // When on_header saw no final head, curl's own recorded response code is used instead.
    if (!transfer.final_headers) curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &response.status);
    response.body = std::move(transfer.body);
    return response;
  }
  // The final head arrived but the transfer failed afterwards: sink stop, size bound, or a network
  // error or time-out during the body.
  if (transfer.final_headers) {
    response.outcome = Outcome::BodyFailure;
    response.status = transfer.status;
    response.body_too_long = transfer.body_too_long;
    response.error = transfer.sink_stopped    ? std::string("the receiver of the body stopped the transfer")
                     : transfer.body_too_long ? "reply body larger than " + std::to_string(transfer.max_body) + " bytes"
                                              : description();
    return response;
  }
  // Nothing final arrived: a time-out is TimedOut and every other failure NetworkFailure.
  return failure(rc == CURLE_OPERATION_TIMEDOUT ? Outcome::TimedOut : Outcome::NetworkFailure, description());
}

}  // namespace vyr::http
