// The tool-call finder over arbitrary model replies: it never crashes, a found call always has an
// object of params, and what it found can be copied and written back out (no nesting deep enough to
// exhaust the stack gets through).
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "agents/tool_call.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view reply(reinterpret_cast<const char*>(data), size);
  const auto call = vyr::find_tool_call(reply);
  if (!call) return 0;
  if (!call->params.is_object()) std::abort();
  const nlohmann::json copy = call->params;
  if (copy.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace).empty()) std::abort();
  return 0;
}
