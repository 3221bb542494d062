#include "ipc/command_args.h"

namespace vyr {

std::string arg_error_prefix(std::string_view key, std::string_view command) {
  std::string out = "invalid args `";
  out += key;
  out += "` for command `";
  out += command;
  out += "`: ";
  return out;
}

void parse_payload_text(Payload& payload) {
  auto* text = std::get_if<PayloadText>(&payload);
  if (!text) return;
  Result<nlohmann::json> parsed = json_read::parse_json_text(text->text);
  if (parsed) payload = std::move(parsed).value();
}

const nlohmann::json* locate_argument(std::string_view command, const ArgDecl& arg, const Payload& payload) {
  if (std::holds_alternative<PayloadText>(payload)) {
    throw ArgError(arg_error_prefix(arg.key, command) + "the IPC payload is not valid JSON");
  }
  const auto* json = std::get_if<nlohmann::json>(&payload);
  if (!json) {
    throw ArgError(arg_error_prefix(arg.key, command) + "command " + std::string(command) +
                   " expected a value for key " + std::string(arg.key) + " but the IPC call used a bytes payload");
  }
  const nlohmann::json* value = nullptr;
  if (json->is_object()) {
    const auto& object = json->get_ref<const nlohmann::json::object_t&>();
    // Heterogeneous find: the key is not copied.
    if (const auto it = object.find(arg.key); it != object.end()) value = &it->second;
  }
  if (arg.optional) return value && !value->is_null() ? value : nullptr;
  if (!value) {
    throw ArgError(arg_error_prefix(arg.key, command) + "command " + std::string(command) +
                   " missing required key " + std::string(arg.key));
  }
  return value;
}

}  // namespace vyr
