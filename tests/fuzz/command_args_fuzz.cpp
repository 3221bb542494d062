// The IPC argument reader over the whole command table: the first byte picks the command, the rest
// is the payload text as the page would send it. Every call gives one answer: none (all arguments
// read) or an error text, and that text is valid UTF-8.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "tests/support/argument_probes.h"
#include "ipc/command_registry.h"
#include "ipc/command_table.h"
#include "base/text.h"

namespace {

const vyr::CommandRegistry& probes() {
  static const vyr::CommandRegistry* registry = [] {
    auto* r = new vyr::CommandRegistry;
    vyr::register_argument_probes(*r);
    r->seal();
    return r;
  }();
  return *registry;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const auto& row = vyr::kCommands[data[0] % vyr::kCommandCount];
  vyr::Payload payload = vyr::PayloadText{std::string(reinterpret_cast<const char*>(data + 1), size - 1)};
  const auto error = probes().argument_error(row.name, payload);
  if (error && !vyr::is_valid_utf8(*error)) std::abort();
  return 0;
}
