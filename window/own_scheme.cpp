/*
 * Recognises locations of the program's own origin and finishes a WebKit scheme request from an
 * in-memory body, with a status, content type and extra headers.
 */
#include "window/own_scheme.h"

#include <webkit2/webkit2.h>

namespace vyr::window {

bool is_own_location(std::string_view uri) {
  return uri.starts_with(kOwnOrigin) && uri.substr(kOwnOrigin.size()).starts_with("/");
}

void respond_from_bytes(WebKitURISchemeRequest* request, unsigned status, std::string body, const char* content_type,
                        const std::vector<std::pair<std::string, std::string>>& headers) {
  // The body moves to the heap and the GBytes frees it when its last reference drops, so the bytes
  // outlive this call without a copy.
  auto* owned = new std::string(std::move(body));
  GBytes* bytes = g_bytes_new_with_free_func(owned->data(), owned->size(),
                                             [](gpointer p) { delete static_cast<std::string*>(p); }, owned);
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  WebKitURISchemeResponse* response =
      webkit_uri_scheme_response_new(stream, static_cast<gint64>(g_bytes_get_size(bytes)));
  webkit_uri_scheme_response_set_status(response, status, nullptr);
  webkit_uri_scheme_response_set_content_type(response, content_type);
  SoupMessageHeaders* fields = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(fields, "Content-Type", content_type);
  for (const auto& [name, value] : headers) soup_message_headers_append(fields, name.c_str(), value.c_str());
  webkit_uri_scheme_response_set_http_headers(response, fields);  // takes the headers
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

}  // namespace vyr::window
