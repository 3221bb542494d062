// One chat message, and the reader of the `messages` argument of the chat commands.
#pragma once

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "ipc/command_args.h"

namespace vyr {

// role: "system", "user" and "assistant" are recognised (exactly, case-sensitively); any other
// value is passed on. content is sent unchanged, never trimmed.
struct ChatMessage {
  std::string role;
  std::string content;

  bool operator==(const ChatMessage&) const = default;
};

// Reads one message: an object with string `role` and `content` (other keys ignored), or an array
// of exactly two strings, role first. Throws json_read::ReadError with the reader's texts:
// "missing field `content`", "invalid type: null, expected a string", "invalid type: integer `5`,
// expected struct ChatMessage", "invalid length 3, expected struct ChatMessage with 2 elements".
// Present keys are checked in sorted order before a missing one is named (role before content).
ChatMessage read_chat_message(const nlohmann::json& value);

// Reads a JSON array of messages ("invalid type: map, expected a sequence" otherwise).
std::vector<ChatMessage> read_chat_messages(const nlohmann::json& value);

template <>
struct ArgReader<ArgKind::Messages> {
  using type = std::vector<ChatMessage>;
  static type read(const nlohmann::json& value) { return read_chat_messages(value); }
};

}  // namespace vyr
