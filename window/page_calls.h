// The page's calls as WebKit carries them. The bridge POSTs a call to the page's own origin under
// the reserved path /__ipc/{name} (the name percent-encoded), the key in the X-VYR-Invoke-Key
// header and the arguments as the body: their JSON text as UTF-8 (Content-Type application/json),
// its long strings taken out and following it (so that nothing scans them as JSON), or a bytes
// payload as it is (application/octet-stream). The answer goes back as the response: status
// 200 with the answer's JSON text, or 400 with the rejection's text as a JSON string; 500 with no
// body for an answer that is not UTF-8 (the bridge rejects it as an internal error). Every call takes
// this one way: nothing of WebKit's script values is held while a call runs, however long it runs.
// Main thread only.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "window/ipc_gate.h"

typedef struct _WebKitURISchemeRequest WebKitURISchemeRequest;

namespace vyr::window {

// The reserved path of the page's calls, the header that carries the invoke key, and the two that
// say how long strings travel beside a JSON text (see BridgeMessage): the lengths of the body's
// pieces in UTF-16 code units (the text, then each string, in decimal, comma-separated), and the
// mark.
inline constexpr std::string_view kCallPath = "/__ipc";
inline constexpr std::string_view kInvokeKeyHeader = "X-VYR-Invoke-Key";
inline constexpr std::string_view kBodyPartsHeader = "X-VYR-Body-Parts";
inline constexpr std::string_view kStringMarkHeader = "X-VYR-String-Mark";

// What the shell lends the calls: the gate's key and handler, the handles, the origins whose pages
// may call (the program's own, and the development origin when there is one), the bound of a body,
// and what runs on the main thread after each answer has gone back.
struct PageCallSite {
  std::string invoke_key;
  InvokeHandler invoke;
  std::shared_ptr<AppHandle> app;
  std::shared_ptr<WindowHandle> window;
  std::string development_origin;
  std::size_t max_body = 0;  // the most bytes of a call's body
  std::function<void()> after_reply;
};

// True when path (the request's path, without query) is the calls' reserved path or beneath it.
bool is_call_path(std::string_view path);

// Takes one request to the reserved path and answers it, now or once the call is settled:
//   - anything but a POST: 405, nothing run;
//   - a request from a page of another origin than site's (its Origin header; without one, which
//     WebKit leaves out within one origin, its Referer's origin; neither: refused): 403, one WARN line
//     that quotes nothing of the request; a preflight (OPTIONS) from the development origin is
//     allowed, with the headers that let it call;
//   - otherwise the body is read (at most site's max_body + 1 bytes; more, or parts adding up to
//     more, mark the call oversized) and the call goes through pass_call: a path without a name, a
//     name that does not decode, another content type, or a body that does not match its parts is
//     a malformed call.
// The request stays referenced until it is answered; a call settled with no answer (a restart is on
// its way) keeps it for the life of the process, so the page's call stays pending.
void take_page_call(WebKitURISchemeRequest* request, const std::shared_ptr<const PageCallSite>& site);

// How many call requests are referenced now: those whose answer or release has yet to reach the
// main thread, and those settled with no answer. A call answered and released no longer counts.
// For tests; any thread.
std::size_t held_request_count();

}  // namespace vyr::window
