/*
 * Readies a command's payload and finds each argument in it. prepare_payload parses a text payload
 * within the size and depth bounds, then moves its separately carried strings back into the places
 * marked for them. Any failure leaves an emptied PayloadText, which locate_argument later turns
 * into the page's error text.
 */
#include "ipc/command_args.h"

namespace vyr {

// For key "path" and command "read_file", this gives "invalid args `path` for command `read_file`:
// ".
std::string arg_error_prefix(std::string_view key, std::string_view command) {
  std::string out = "invalid args `";
  out += key;
  out += "` for command `";
  out += command;
  out += "`: ";
  return out;
}

namespace {

// The index that a string of the text stands for, or none: mark, then decimal digits without
// leading zeros, naming one of count strings.
std::optional<std::size_t> string_index(const std::string& value, std::string_view mark, std::size_t count) {
  if (!value.starts_with(mark)) return std::nullopt;
  const std::string_view digits = std::string_view(value).substr(mark.size());
  // Rejects an empty index and a leading zero, so each index has one spelling: the mark then "07"
  // is none, and the mark then "7" is index 7 when count is at least 8. At most nine digits keeps
  // the sum below within a size_t.
  if (digits.empty() || digits.size() > 9 || (digits.size() > 1 && digits[0] == '0')) return std::nullopt;
  std::size_t index = 0;
  for (const char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    index = index * 10 + static_cast<std::size_t>(c - '0');
  }
  return index < count ? std::optional(index) : std::nullopt;
}

// Moves each of strings into the place in value that names it (each at most once), walking value
// without recursion.
void put_back_strings(nlohmann::json& value, std::vector<std::string>& strings, std::string_view mark) {
  // Only the first marked place reached gets a string; a later place with the same mark keeps its
  // mark text, because the string has already been moved out.
  std::vector<bool> placed(strings.size());
  std::vector<nlohmann::json*> pending{&value};
  // An explicit stack keeps deep nesting off the call stack; the pointers stay valid because only
  // string contents change during the walk.
  while (!pending.empty()) {
    nlohmann::json& at = *pending.back();
    pending.pop_back();
    if (at.is_structured()) {
      for (nlohmann::json& child : at) pending.push_back(&child);
    } else if (at.is_string()) {
      auto& text = at.get_ref<std::string&>();
      if (const auto index = string_index(text, mark, strings.size()); index && !placed[*index]) {
        placed[*index] = true;
        text = std::move(strings[*index]);
      }
    }
  }
}

std::size_t payload_bytes(const PayloadText& text) {
  std::size_t total = text.text.size();
  for (const std::string& s : text.strings) total += s.size();
  return total;
}

}  // namespace

void prepare_payload(Payload& payload) {
  if (auto* text = std::get_if<PayloadText>(&payload)) {
    if (text->too_deep) return;  // prepared already
    nlohmann::json value;
    std::optional<json_read::TextStop> stop;
    // The text and its strings are summed first, so an oversized payload fails without being
    // parsed at all.
    if (payload_bytes(*text) > kPayloadMaxBytes) {
      stop = json_read::TextStop{};
    } else {
      stop = json_read::parse_json_value(text->text, value, {.max_bytes = kPayloadMaxBytes, .max_depth = kPayloadMaxDepth});
    }
    if (!stop) {
      if (!text->strings.empty()) put_back_strings(value, text->strings, text->mark);
      payload = std::move(value);
      return;
    }
    *text = PayloadText{.too_deep = stop->too_deep};  // the rest is of no more use, and never quoted
    return;
  }
  // An already parsed JSON payload is held to the same depth bound as a text one.
  if (const auto* json = std::get_if<nlohmann::json>(&payload);
      json && json_read::nests_deeper_than(*json, kPayloadMaxDepth)) {
    payload = PayloadText{.too_deep = true};
  }
}

const nlohmann::json* locate_argument(std::string_view command, const ArgDecl& arg, const Payload& payload) {
  if (const auto* text = std::get_if<PayloadText>(&payload)) {
    throw ArgError(arg_error_prefix(arg.key, command) +
                   (text->too_deep ? "the IPC payload nests deeper than " + std::to_string(kPayloadMaxDepth) + " levels"
                                   : std::string("the IPC payload is not valid JSON")));
  }
  const auto* json = std::get_if<nlohmann::json>(&payload);
  if (!json) {
    throw ArgError(arg_error_prefix(arg.key, command) + "command " + std::string(command) +
                   " expected a value for key " + std::string(arg.key) + " but the IPC call used a bytes payload");
  }
  const nlohmann::json* value = nullptr;
  // A payload that is not an object leaves value null, so required keys are missing and optional
  // ones absent.
  if (json->is_object()) {
    const auto& object = json->get_ref<const nlohmann::json::object_t&>();
    // Heterogeneous find: the key is not copied.
    if (const auto it = object.find(arg.key); it != object.end()) value = &it->second;
  }
  // For an optional argument, a missing key and null both give nullptr; a required argument hands
  // a present null on to its reader.
  if (arg.optional) return value && !value->is_null() ? value : nullptr;
  if (!value) {
    throw ArgError(arg_error_prefix(arg.key, command) + "command " + std::string(command) +
                   " missing required key " + std::string(arg.key));
  }
  return value;
}

}  // namespace vyr
