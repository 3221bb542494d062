// The program's own origin, vyr://localhost, under which the shell serves the page and takes the
// page's calls, and the one way a request to it is answered from bytes.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

typedef struct _WebKitURISchemeRequest WebKitURISchemeRequest;

namespace vyr::window {

// The origin as a page's Origin header names it: scheme and host, no port, no slash.
inline constexpr std::string_view kOwnOrigin = "vyr://localhost";

// True when uri is a location of the own origin: the origin followed by a path ("vyr://localhost/x").
bool is_own_location(std::string_view uri);

// Answers request with status and body, which the response owns (moved, never copied): the
// Content-Type header says content_type, and headers follow it in their order. Main thread only.
void respond_from_bytes(WebKitURISchemeRequest* request, unsigned status, std::string body, const char* content_type,
                        const std::vector<std::pair<std::string, std::string>>& headers);

}  // namespace vyr::window
