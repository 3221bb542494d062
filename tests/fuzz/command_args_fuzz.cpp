// The IPC argument reader over the whole command table: the first byte picks the command, the rest
// is the payload text as the page would send it. Every call gives one answer: none (all arguments
// read) or an error text, and that text is valid UTF-8. The depth case: the same text behind more
// opening brackets than a payload may nest (513 to 768, by the first byte) is refused with the
// depth error for the command's first argument whatever follows, and a command without arguments
// reads nothing of it.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "tests/support/argument_probes.h"
#include "ipc/command_args.h"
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
  const std::string text(reinterpret_cast<const char*>(data + 1), size - 1);
  const auto error = probes().argument_error(row.name, vyr::PayloadText{text});
  if (error && !vyr::is_valid_utf8(*error)) std::abort();
  if (error == vyr::not_found_text(row.name)) return 0;  // a row without a probe

  const std::size_t levels = vyr::kPayloadMaxDepth + 1 + data[0];
  const auto deep_error = probes().argument_error(row.name, vyr::PayloadText{std::string(levels, '[') + text});
  if (row.arg_count == 0) {
    if (deep_error) std::abort();
  } else if (deep_error != vyr::arg_error_prefix(row.args[0].key, row.name) +
                              "the IPC payload nests deeper than 512 levels") {
    std::abort();
  }
  return 0;
}
