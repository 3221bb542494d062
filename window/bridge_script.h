// The page's IPC bridge: the user script the shell injects at document start into the top frame of
// vyr://localhost/, and the per-run invoke key it carries.
#pragma once

#include <string>
#include <string_view>

namespace vyr::window {

// 32 bytes from the system's secure random source as 64 lower-case hex digits. Throws
// std::runtime_error when the random source fails. Never log the key.
std::string new_invoke_key();

// The bridge's source with the key inside an outer closure (no exposed function's text shows it).
// It defines window.__VYR_IPC__ (frozen, not replaceable):
//   invoke(cmd, args = {}, options): sends the call as page_calls.h reads it: a small call (JSON
//     text shorter than 65,536 UTF-16 units, no long string) posted {cmd, key, body} to the message
//     handler; any other a POST to vyr://localhost/__ipc/{cmd} (the key in its header; the body
//     JSON.stringify(args), each string value of 65,536 UTF-16 units or more (when well-formed)
//     taken out of the text and sent after it, or the bytes of an ArrayBuffer or typed array);
//     resolves with the answer's value or rejects with the bare error string; any other reply or
//     status, an answer that does not parse, or a failed post or request rejects with
//     "Command {cmd} failed: internal error"; a throw before sending rejects. A cmd that is not a
//     string is malformed. options is unused.
//   listen(event, handler): calls handler({event, payload}) for each event; returns an unlisten
//     function.
//   __emit(event, payload): the shell's delivery of one event.
// key must be 64 hex digits (throws std::invalid_argument otherwise): no other text reaches the
// source. Never log the result.
std::string bridge_script(std::string_view key);

}  // namespace vyr::window
