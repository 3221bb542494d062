// The page's calls as WebKit carries them: the message the bridge posts, read into a BridgeMessage,
// and the reply that takes each settled call's answer back to the page. Main thread only, unless a
// function says otherwise.
#pragma once

#include <functional>
#include <optional>

#include "window/ipc_gate.h"

typedef struct _JSCValue JSCValue;
typedef struct _JSCContext JSCContext;
typedef struct _WebKitScriptMessageReply WebKitScriptMessageReply;

namespace vyr::window {

// The call the bridge posted as value: an object with the strings cmd, key and body, an optional
// boolean bytes, and optional long strings ("strings", an array of arrays of string parts, each
// joined into one string, with their "mark"). None when value has another form.
std::optional<BridgeMessage> read_message(JSCValue* value);

// The channel that carries one call's answer to the main thread and returns it to the page through
// reply (context is the page's JS context of the message). It settles nothing itself: it is called
// at most once, by whoever answers the call (see pass_call). after_reply runs on the main thread
// once the answer has gone back. The returned channel may be called and copied on any thread.
Resolver::Settle reply_carrier(WebKitScriptMessageReply* reply, JSCContext* context, std::function<void()> after_reply);

}  // namespace vyr::window
