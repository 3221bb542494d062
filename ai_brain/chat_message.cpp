/*
 * Reads chat messages from JSON arguments in two shapes: a two-element array, role first, or an
 * object with role and content keys. The order of the reads and throws decides which error a bad
 * message reports. read_chat_messages applies this one reader to each item, so the first bad
 * item's error ends the whole read.
 */
#include "ai_brain/chat_message.h"

#include "base/json_read.h"

namespace vyr {

namespace jr = json_read;

namespace {

constexpr std::string_view kRecord = "struct ChatMessage";

}  // namespace

ChatMessage read_chat_message(const nlohmann::json& value) {
  ChatMessage message;
  if (value.is_array()) {
    const std::size_t n = value.size();
    // Elements are read before the length check, so [5] reports the type of its first element
    // rather than a length of 1.
    if (n >= 1) message.role = jr::read_string(value[0], jr::StringContent::Shown);
    if (n >= 2) message.content = jr::read_string(value[1], jr::StringContent::Shown);
    if (n != 2) {
      throw jr::ReadError("invalid length " + std::to_string(n) + ", expected " + std::string(kRecord) +
                          " with 2 elements");
    }
    return message;
  }
  const nlohmann::json::object_t& object = jr::read_object(value, kRecord, jr::StringContent::Shown);
  // Both present values are read before a missing key is named; for example {"content": 5} reports
  // content's type, not the missing role.
  const auto content = object.find("content");  // the keys come sorted: content, then role
  const auto role = object.find("role");
  if (content != object.end()) message.content = jr::read_string(content->second, jr::StringContent::Shown);
  if (role != object.end()) message.role = jr::read_string(role->second, jr::StringContent::Shown);
  if (role == object.end()) throw jr::ReadError(jr::missing_field("role"));
  if (content == object.end()) throw jr::ReadError(jr::missing_field("content"));
  return message;
}

std::vector<ChatMessage> read_chat_messages(const nlohmann::json& value) {
  if (!value.is_array()) throw jr::ReadError(jr::invalid_type(jr::found(value, jr::StringContent::Shown), "a sequence"));
  std::vector<ChatMessage> messages;
  messages.reserve(value.size());
  for (const nlohmann::json& item : value) messages.push_back(read_chat_message(item));
  return messages;
}

}  // namespace vyr
