#include "window/page_calls.h"

#include <webkit2/webkit2.h>

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/text.h"
#include "ipc/command_args.h"
#include "window/main_thread.h"

namespace vyr::window {

namespace {

// The page's side of one call: its reply and its JS context, which only the main thread touches.
struct PageReply {
  WebKitScriptMessageReply* reply;
  JSCContext* context;
  std::atomic<bool> answered{false};
};

// A JS string of UTF-8 text, made from the text in place.
JSCValue* string_value(JSCContext* context, std::string_view text) {
  GBytes* bytes = g_bytes_new_static(text.data(), text.size());
  JSCValue* value = jsc_value_new_string_from_bytes(context, bytes);
  g_bytes_unref(bytes);
  return value;
}

// The most bytes of an answer's text in one JS string of the reply.
constexpr std::size_t kReplyPart = std::size_t{1} << 20;

// The page's reply for a settled call, made on the main thread. A resolved answer goes as an array
// of JS strings, the parts of its JSON text cut between characters, each made straight from the
// answer's own text, which is released once they are made (the bridge joins and parses them):
// neither side holds the text as one string of two bytes a character. Text that is not UTF-8 goes
// as an empty string (the bridge cannot parse it). A rejection goes as reply_text's string.
JSCValue* reply_value(JSCContext* context, Answer answer) {
  if (!answer.ok) return string_value(context, reply_text(answer));
  if (!is_valid_utf8(answer.text)) return string_value(context, "");
  JSCValue* parts = jsc_value_new_array(context, G_TYPE_NONE);
  std::string_view rest = answer.text;
  for (guint i = 0; !rest.empty(); ++i) {
    const std::string_view part = cut_utf8(rest, kReplyPart);
    JSCValue* value = string_value(context, part);
    jsc_value_object_set_property_at_index(parts, i, value);
    g_object_unref(value);
    rest.remove_prefix(part.size());
  }
  std::string().swap(answer.text);
  return parts;
}

// Appends the UTF-8 of a JS string to out.
void append_utf8(JSCValue* string, std::string& out) {
  GBytes* bytes = jsc_value_to_string_as_bytes(string);
  gsize size = 0;
  const auto* data = static_cast<const char*>(g_bytes_get_data(bytes, &size));
  if (data) out.append(data, size);
  g_bytes_unref(bytes);
}

std::optional<std::string> string_property(JSCValue* object, const char* name) {
  JSCValue* value = jsc_value_object_get_property(object, name);
  std::optional<std::string> out;
  if (value && jsc_value_is_string(value)) append_utf8(value, out.emplace());
  if (value) g_object_unref(value);
  return out;
}

// The elements of a JS array in order, each passed to take with its index and the array's length
// (take answers false to stop); false when value is not an array or take stopped.
template <class Take>
bool each_element(JSCValue* value, Take take) {
  if (!jsc_value_is_array(value)) return false;
  JSCValue* length = jsc_value_object_get_property(value, "length");
  const auto count = static_cast<std::size_t>(jsc_value_to_double(length));
  g_object_unref(length);
  for (std::size_t i = 0; i < count; ++i) {
    JSCValue* element = jsc_value_object_get_property_at_index(value, static_cast<guint>(i));
    const bool ok = take(element, i, count);
    g_object_unref(element);
    if (!ok) return false;
  }
  return true;
}

// The long strings a message carries beside its text: "strings", an array of arrays of string
// parts, each array joined into one string, whose room is reserved once from the first part's size
// (bounded by the largest payload); none when "strings" is there in another form. An undefined
// "strings" gives none of them.
std::optional<std::vector<std::string>> long_strings(JSCValue* message) {
  JSCValue* list = jsc_value_object_get_property(message, "strings");
  std::optional<std::vector<std::string>> out(std::in_place);
  const bool read = jsc_value_is_undefined(list) || each_element(list, [&](JSCValue* parts, std::size_t, std::size_t) {
    std::string& joined = out->emplace_back();
    return each_element(parts, [&](JSCValue* part, std::size_t index, std::size_t count) {
      if (!jsc_value_is_string(part)) return false;
      append_utf8(part, joined);
      if (index == 0 && count > 1) joined.reserve(std::min(joined.size() * count, kPayloadMaxBytes + 1));
      return true;
    });
  });
  g_object_unref(list);
  if (!read) out.reset();
  return out;
}

}  // namespace

// The reply and the context stay referenced until the last copy of the channel is gone and are
// released on the main thread, so an answer that comes after the page went away (reloaded, crashed)
// still goes to a live reply. A channel dropped uncalled belongs to a call settled with no answer (a
// restart is on its way): its reply keeps one reference for the life of the process, since a reply
// released unanswered would resolve the page's call with undefined.
Resolver::Settle reply_carrier(WebKitScriptMessageReply* reply, JSCContext* context, std::function<void()> after_reply) {
  std::shared_ptr<PageReply> page(
      new PageReply{webkit_script_message_reply_ref(reply), JSC_CONTEXT(g_object_ref(context))}, [](PageReply* p) {
        run_on_main([p] {
          if (p->answered.load()) webkit_script_message_reply_unref(p->reply);
          g_object_unref(p->context);
          delete p;
        });
      });
  return [page = std::move(page), after_reply = std::move(after_reply)](Answer answer) {
    page->answered.store(true);
    run_on_main([page, after_reply, answer = std::move(answer)]() mutable {
      JSCValue* value = reply_value(page->context, std::move(answer));
      webkit_script_message_reply_return_value(page->reply, value);
      g_object_unref(value);
      if (after_reply) after_reply();
    });
  };
}

std::optional<BridgeMessage> read_message(JSCValue* value) {
  if (!jsc_value_is_object(value) || jsc_value_is_array(value) || jsc_value_is_function(value)) return std::nullopt;
  auto cmd = string_property(value, "cmd");
  auto key = string_property(value, "key");
  auto body = string_property(value, "body");
  if (!cmd || !key || !body) return std::nullopt;
  BridgeMessage message{.cmd = std::move(*cmd), .key = std::move(*key), .body = std::move(*body)};
  JSCValue* bytes = jsc_value_object_get_property(value, "bytes");
  message.bytes = bytes && jsc_value_is_boolean(bytes) && jsc_value_to_boolean(bytes);
  if (bytes) g_object_unref(bytes);
  auto strings = long_strings(value);
  if (!strings) return std::nullopt;
  if (!strings->empty()) {
    auto mark = string_property(value, "mark");
    if (!mark) return std::nullopt;
    message.strings = std::move(*strings);
    message.mark = std::move(*mark);
  }
  return message;
}

}  // namespace vyr::window
