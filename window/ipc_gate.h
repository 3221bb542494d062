// The native end of the page's IPC bridge, without the window: checks one call as the bridge posted
// it and hands it to the invoke handler, or refuses it. Pure apart from the one ERROR line logged for
// a wrong invoke key; any thread may call.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ipc/invoke.h"

namespace vyr::window {

// One call as the bridge posts it: the command name, the caller's invoke key and the argument
// body, either JSON text or (bytes set) the base64 of a byte payload. Long strings of a JSON text
// may travel beside it: the text then holds mark + i (i in decimal) where strings[i] belongs (see
// PayloadText).
struct BridgeMessage {
  std::string cmd;
  std::string key;
  bool bytes = false;
  std::string body;
  std::vector<std::string> strings;
  std::string mark;
};

// The shortest mark that may come with strings (the bridge's are longer, and random per call).
inline constexpr std::size_t kMinStringMark = 16;

// The shell's one invoke handler (the dispatcher's dispatch_command): true when it took the call,
// false when no command has the name (the request is then released unanswered).
using InvokeHandler = std::function<bool(InvokeRequest)>;

// Refusal texts. The page receives them as the bare rejection value.
inline constexpr std::string_view kMalformedCallText = "Invalid IPC call";
inline constexpr std::string_view kInvalidKeyText = "Invalid IPC invoke key";

// Checks and passes one call, settling it through settle exactly once, now or later on the
// handler's thread:
//   1. no message (not an object, or cmd, key or body not strings), a bytes body that is not
//      base64 or that comes with strings, or strings with a mark shorter than kMinStringMark:
//      kMalformedCallText;
//   2. a key other than expected_key (length, then a constant-time compare): kInvalidKeyText, and
//      one ERROR line that names neither key nor any part of the call;
//   3. a name beginning "plugin:": "Command {name} not found", before the handler is asked;
//   4. the handler gets the name, the body (JSON text unparsed, with its strings and mark, all
//      moved, never copied; or the decoded bytes) and the handles; when it refuses the name:
//      "Command {name} not found".
// settle may be called on any thread and must be safe to copy.
void pass_call(std::optional<BridgeMessage> message, std::string_view expected_key,
               const InvokeHandler& invoke, const std::shared_ptr<AppHandle>& app,
               const std::shared_ptr<WindowHandle>& window, const Resolver::Settle& settle);

// The text the bridge receives for a settled call: {"ok":true,"value":<answer>} or
// {"ok":false,"error":"<message>"} (the message as a JSON string; bytes that are not UTF-8 become
// U+FFFD). The bridge resolves with value or rejects with the bare error string.
std::string reply_text(const Answer& answer);

}  // namespace vyr::window
