#include "ipc/command_registry.h"

namespace vyr {

const CommandRegistry::Invoker* CommandRegistry::body(std::size_t row) const {
  if (row >= kCommandCount || !slots_[row].invoke) return nullptr;
  return &slots_[row].invoke;
}

std::optional<std::string> CommandRegistry::argument_error(std::string_view command, const Payload& payload) const {
  const std::size_t row = find_command(command);
  if (row == kNoCommand || !slots_[row].check) return not_found_text(command);
  try {
    if (std::holds_alternative<PayloadText>(payload)) {
      Payload parsed = payload;
      parse_payload_text(parsed);
      slots_[row].check(parsed);
    } else {
      slots_[row].check(payload);
    }
  } catch (const ArgError& e) {
    return std::string(e.what());
  } catch (...) {
    return internal_error_text(kCommands[row].name);
  }
  return std::nullopt;
}

void CommandRegistry::attach(std::size_t row, Invoker invoker, Checker checker) {
  if (sealed_) throw std::logic_error("command registry is sealed: " + std::string(kCommands[row].name));
  if (slots_[row].invoke) throw std::logic_error("command registered twice: " + std::string(kCommands[row].name));
  slots_[row] = Slot{std::move(invoker), checker};
}

}  // namespace vyr
