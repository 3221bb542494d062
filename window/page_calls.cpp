#include "window/page_calls.h"

#include <webkit2/webkit2.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/log.h"
#include "base/text.h"
#include "ipc/command_args.h"
#include "window/main_thread.h"
#include "window/own_scheme.h"

namespace vyr::window {
namespace {

constexpr std::string_view kTarget = "vyr_desktop::ipc";
constexpr std::size_t kReadPart = std::size_t{1} << 20;

// The call requests referenced now (see held_request_count).
std::atomic<std::size_t> held_requests{0};

// Takes a counted reference to request; release gives it back.
WebKitURISchemeRequest* hold(WebKitURISchemeRequest* request) {
  held_requests.fetch_add(1);
  return WEBKIT_URI_SCHEME_REQUEST(g_object_ref(request));
}

void release(WebKitURISchemeRequest* request) {
  g_object_unref(request);
  held_requests.fetch_sub(1);
}

// The header value of name in the request's headers, or none.
std::optional<std::string> request_header(WebKitURISchemeRequest* request, const char* name) {
  SoupMessageHeaders* headers = webkit_uri_scheme_request_get_http_headers(request);
  const char* value = headers ? soup_message_headers_get_one(headers, name) : nullptr;
  if (!value) return std::nullopt;
  return std::string(value);
}

// The origin of the page that sent request: its Origin header, which WebKit sends with every
// request across origins; else, for a request of the page's own origin, the origin of its Referer
// (scheme, host and port); empty when neither is there.
std::string caller_origin(WebKitURISchemeRequest* request) {
  if (auto origin = request_header(request, "Origin")) return *origin;
  const std::string referer = request_header(request, "Referer").value_or("");
  const std::size_t host = referer.find("://");
  if (host == std::string::npos) return std::string();
  return referer.substr(0, referer.find('/', host + 3));
}

// Answers request with status and body. origin, when not empty, is allowed to read the answer (the
// development origin's page, which calls across origins).
void respond(WebKitURISchemeRequest* request, guint status, std::string body, const char* content_type,
             const std::string& origin) {
  std::vector<std::pair<std::string, std::string>> headers{{"Cache-Control", "no-store"}};
  if (!origin.empty()) {
    headers.emplace_back("Access-Control-Allow-Origin", origin);
    headers.emplace_back("Access-Control-Allow-Methods", "POST");
    headers.emplace_back("Access-Control-Allow-Headers", "Content-Type, " + std::string(kInvokeKeyHeader) + ", " +
                                                             std::string(kBodyPartsHeader) + ", " +
                                                             std::string(kStringMarkHeader));
    headers.emplace_back("Vary", "Origin");
  }
  respond_from_bytes(request, status, std::move(body), content_type, headers);
}

// The page's answer for a settled call: the answer's own text, moved, never copied.
void respond_with_answer(WebKitURISchemeRequest* request, Answer answer, const std::string& origin) {
  if (!answer.ok) {
    respond(request, 400, rejection_text(answer.text), "application/json", origin);
  } else if (!is_valid_utf8(answer.text)) {
    respond(request, 500, std::string(), "text/plain", origin);
  } else {
    respond(request, 200, std::move(answer.text), "application/json", origin);
  }
}

// The channel that carries one request's answer to the main thread, where it becomes the response.
// It settles nothing itself: answering exactly once belongs to whoever holds the call (see
// pass_call), so it is called at most once. The request stays referenced until the last copy of the
// channel is gone and is released on the main thread, so an answer that comes after the page went
// away (reloaded, crashed) still goes to a live request. A request settled with no answer (a restart
// is on its way) keeps its reference for the life of the process: released unanswered, it would fail
// the page's call. The channel may be called and copied on any thread.
Resolver::Settle request_carrier(WebKitURISchemeRequest* request, std::string origin, std::function<void()> after_reply) {
  struct Pending {
    WebKitURISchemeRequest* request;
    std::string origin;  // the development origin when it called, else empty
    std::atomic<bool> answered{false};
  };
  std::shared_ptr<Pending> call(
      new Pending{hold(request), std::move(origin)}, [](Pending* p) {
        run_on_main([p] {
          if (p->answered.load()) release(p->request);
          delete p;
        });
      });
  return [call = std::move(call), after_reply = std::move(after_reply)](Answer answer) {
    call->answered.store(true);
    run_on_main([call, after_reply, answer = std::move(answer)]() mutable {
      respond_with_answer(call->request, std::move(answer), call->origin);
      if (after_reply) after_reply();
    });
  };
}

enum class BodyRead { Whole, TooLarge, Failed };

// Cuts a UTF-8 byte stream, as it arrives, into pieces of given lengths in UTF-16 code units (a
// character of four bytes counts two, every other one): each piece ends where the next character
// after its last unit starts, so no character is cut.
class PieceCutter {
 public:
  PieceCutter(const std::vector<std::size_t>& units, std::vector<std::string*> pieces)
      : units_(units), pieces_(std::move(pieces)), left_(units_.empty() ? 0 : units_[0]) {
    for (std::size_t i = 0; i < pieces_.size(); ++i) pieces_[i]->reserve(units_[i]);
  }

  // Takes the next bytes; false when they do not fit the pieces (more characters than their units,
  // or a four-byte character across two pieces).
  bool feed(std::string_view bytes) {
    std::size_t run = 0;  // start of the bytes not yet appended to the current piece
    std::size_t i = 0;
    while (i < bytes.size()) {
      if (left_ >= 8 && i + 8 <= bytes.size()) {  // ASCII eight bytes at a time
        std::uint64_t word;
        std::memcpy(&word, bytes.data() + i, sizeof word);
        if (!(word & 0x8080808080808080ULL)) {
          left_ -= 8;
          i += 8;
          continue;
        }
      }
      const auto byte = static_cast<unsigned char>(bytes[i]);
      if ((byte & 0xC0) != 0x80) {  // a character starts
        if (left_ == 0) {
          pieces_[index_]->append(bytes.substr(run, i - run));
          run = i;
          do {
            if (++index_ == pieces_.size()) return false;
            left_ = units_[index_];
          } while (left_ == 0);
        }
        const std::size_t units = byte >= 0xF0 ? 2 : 1;
        if (units > left_) return false;
        left_ -= units;
      }
      ++i;
    }
    if (index_ < pieces_.size()) pieces_[index_]->append(bytes.substr(run));
    return true;
  }

  // True when every piece is whole.
  bool whole() const {
    if (left_ != 0) return false;
    for (std::size_t i = index_ + 1; i < units_.size(); ++i) {
      if (units_[i] != 0) return false;
    }
    return true;
  }

 private:
  const std::vector<std::size_t>& units_;
  std::vector<std::string*> pieces_;
  std::size_t index_ = 0;
  std::size_t left_;
};

// Reads the request's body (a request without one reads as empty), stopping once more than limit
// bytes came. Without parts, all of it into body. With parts (the lengths of the body's pieces in
// UTF-16 code units, in order: the JSON text, then each long string), each piece into its own
// buffer, the first into body and the rest into strings; the body must end with the last. Parts
// adding up to more than limit are too large before anything is read (a unit is at least a byte).
BodyRead read_body(WebKitURISchemeRequest* request, const std::vector<std::size_t>* parts, std::string& body,
                   std::vector<std::string>& strings, std::size_t limit) {
  std::optional<PieceCutter> cutter;
  if (parts) {
    std::size_t total = 0;
    for (std::size_t part : *parts) {
      if (part > limit - total) return BodyRead::TooLarge;
      total += part;
    }
    std::vector<std::string*> pieces{&body};
    strings.resize(parts->size() - 1);
    for (std::string& string : strings) pieces.push_back(&string);
    cutter.emplace(*parts, std::move(pieces));
  }
  GInputStream* stream = webkit_uri_scheme_request_get_http_body(request);
  if (!stream) return cutter && !cutter->whole() ? BodyRead::Failed : BodyRead::Whole;
  std::string chunk;
  std::string& into = cutter ? chunk : body;
  std::size_t total = 0;
  BodyRead outcome = BodyRead::Whole;
  while (true) {
    const std::size_t at = cutter ? 0 : into.size();
    into.resize(at + kReadPart);
    GError* error = nullptr;
    const gssize got = g_input_stream_read(stream, into.data() + at, kReadPart, nullptr, &error);
    into.resize(at + static_cast<std::size_t>(std::max<gssize>(got, 0)));
    if (got < 0) {
      g_error_free(error);
      outcome = BodyRead::Failed;
      break;
    }
    if (got == 0) break;
    total += static_cast<std::size_t>(got);
    if (total > limit) {
      outcome = BodyRead::TooLarge;
      break;
    }
    if (cutter && !cutter->feed(chunk)) {
      outcome = BodyRead::Failed;
      break;
    }
  }
  g_object_unref(stream);
  if (outcome == BodyRead::Whole && cutter && !cutter->whole()) outcome = BodyRead::Failed;
  return outcome;
}

// The lengths a parts header lists ("12,65536,70000": decimal, comma-separated, at least the
// text's), or none when it is not one.
std::optional<std::vector<std::size_t>> parts_of(const std::string& header) {
  std::vector<std::size_t> parts;
  const char* at = header.data();
  const char* end = at + header.size();
  while (true) {
    std::size_t value = 0;
    const auto [next, error] = std::from_chars(at, end, value);
    if (error != std::errc() || next == at) return std::nullopt;
    parts.push_back(value);
    if (next == end) return parts;
    if (*next != ',') return std::nullopt;
    at = next + 1;
  }
}

// The call the request carries, or none when it is malformed: no name, a name that does not
// decode, another content type, long strings with a bytes body or a parts header that does not
// read, a body that cannot be read or does not match its parts, or no JSON text.
std::optional<BridgeMessage> read_call(WebKitURISchemeRequest* request, std::string_view path, std::size_t max_body) {
  if (path.size() <= kCallPath.size() + 1) return std::nullopt;
  char* name = g_uri_unescape_string(std::string(path.substr(kCallPath.size() + 1)).c_str(), nullptr);
  if (!name) return std::nullopt;
  BridgeMessage message{.cmd = name, .key = request_header(request, kInvokeKeyHeader.data()).value_or("")};
  g_free(name);
  const std::string type = request_header(request, "Content-Type").value_or("");
  if (type == "application/octet-stream") {
    message.bytes = true;
  } else if (type != "application/json") {
    return std::nullopt;
  }
  std::optional<std::vector<std::size_t>> parts;
  if (auto header = request_header(request, kBodyPartsHeader.data())) {
    parts = parts_of(*header);
    if (!parts || message.bytes) return std::nullopt;
    message.mark = request_header(request, kStringMarkHeader.data()).value_or("");
  }
  switch (read_body(request, parts ? &*parts : nullptr, message.body, message.strings, max_body)) {
    case BodyRead::Failed:
      return std::nullopt;
    case BodyRead::TooLarge:
      message.oversized = true;
      std::string().swap(message.body);
      message.strings.clear();
      return message;
    case BodyRead::Whole:
      break;
  }
  if (!message.bytes && message.body.empty()) return std::nullopt;
  return message;
}

}  // namespace

std::size_t held_request_count() { return held_requests.load(); }

bool is_call_path(std::string_view path) {
  return path == kCallPath || (path.starts_with(kCallPath) && path.substr(kCallPath.size()).starts_with("/"));
}

void take_page_call(WebKitURISchemeRequest* request, const std::shared_ptr<const PageCallSite>& site) {
  const std::string origin = caller_origin(request);
  const bool own = origin == kOwnOrigin;
  const bool development = !own && !site->development_origin.empty() && origin == site->development_origin;
  if (!own && !development) {
    log::warn(kTarget, "IPC call refused: the request came from another origin");
    respond(request, 403, std::string(), "text/plain", std::string());
    return;
  }
  const std::string allowed = development ? origin : std::string();
  const char* method_name = webkit_uri_scheme_request_get_http_method(request);
  const std::string_view method = method_name ? method_name : "";
  if (method == "OPTIONS" && development) {  // the development page's preflight
    respond(request, 204, std::string(), "text/plain", allowed);
    return;
  }
  if (method != "POST") {
    respond(request, 405, std::string(), "text/plain", allowed);
    return;
  }
  std::optional<BridgeMessage> message = read_call(request, webkit_uri_scheme_request_get_path(request), site->max_body);
  const Resolver::Settle settle = request_carrier(request, allowed, site->after_reply);
  pass_call(std::move(message), site->invoke_key, site->invoke, site->app, site->window, settle);
}

}  // namespace vyr::window
