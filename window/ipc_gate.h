// The native end of the page's IPC bridge, without the window: checks one call as the page's request
// carried it and hands it to the invoke handler, or refuses it. Pure apart from the one ERROR line logged for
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

// One call as the page's request carries it: the command name, the caller's invoke key and the
// argument body, either JSON text or (bytes set) a byte payload as it came. Long strings of a JSON
// text may travel beside it: the text then holds mark + i (i in decimal) where strings[i] belongs
// (see PayloadText). oversized: the body was longer than its bound and was not kept.
struct BridgeMessage {
  std::string cmd;
  std::string key;
  bool bytes = false;
  std::string body;
  std::vector<std::string> strings;
  std::string mark;
  bool oversized = false;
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
//   1. no message, strings with a bytes body, with a mark shorter than kMinStringMark, or that are
//      not UTF-8: kMalformedCallText;
//   2. a key other than expected_key (length, then a constant-time compare): kInvalidKeyText, and
//      one ERROR line that names neither key nor any part of the call;
//   3. a name beginning "plugin:": "Command {name} not found", before the handler is asked;
//   4. an oversized body, before the handler is asked: for a command of the table with arguments,
//      the text its first argument fails with for a payload of that kind that cannot be read
//      ("... the IPC payload is not valid JSON", or the bytes payload's text); kMalformedCallText
//      for a command without arguments; "Command {name} not found" for a name the table lacks;
//   5. the handler gets the name, the body (JSON text unparsed, with its strings and mark, all
//      moved, never copied; or the bytes)
//      and the handles; when it refuses the name: "Command {name} not found".
// settle may be called on any thread and must be safe to copy.
void pass_call(std::optional<BridgeMessage> message, std::string_view expected_key,
               const InvokeHandler& invoke, const std::shared_ptr<AppHandle>& app,
               const std::shared_ptr<WindowHandle>& window, const Resolver::Settle& settle);

// The text the bridge receives for a rejection: the message as a JSON string (bytes that are not
// UTF-8 become U+FFFD). The bridge rejects with the bare string.
std::string rejection_text(std::string_view message);

}  // namespace vyr::window
