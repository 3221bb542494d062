/*
 * Stands between a page call, as read from its request, and the command dispatcher. pass_call runs
 * fixed checks in order and either settles a refusal or builds an InvokeRequest for the invoke
 * handler. oversized_text takes the refusal for a body too large to keep from the command table.
 * rejection_text turns a refusal into the JSON string the bridge reads.
 */
#include "window/ipc_gate.h"

#include <openssl/crypto.h>

#include <algorithm>

#include <nlohmann/json.hpp>

#include "base/log.h"
#include "base/text.h"
#include "ipc/command_args.h"
#include "ipc/command_table.h"

namespace vyr::window {
namespace {

bool same_key(std::string_view given, std::string_view expected) {
  // Lengths are compared first, then CRYPTO_memcmp compares in time that does not depend on where
  // the bytes differ.
  return given.size() == expected.size() && CRYPTO_memcmp(given.data(), expected.data(), expected.size()) == 0;
}

// The refusal of an oversized body: what the command's first argument says of a payload of that
// kind that cannot be read.
std::string oversized_text(const BridgeMessage& message) {
  const std::size_t row = find_command(message.cmd);
  if (row == kNoCommand) return not_found_text(message.cmd);
  const CommandRow& command = kCommands[row];
  if (command.arg_count == 0) return std::string(kMalformedCallText);
  // An empty payload of the call's kind makes locate_argument throw the same ArgError an
  // unreadable payload would, so the refusal text matches.
  const Payload unreadable = message.bytes ? Payload(RawBytes{}) : Payload(PayloadText{});
  try {
    locate_argument(command.name, command.args[0], unreadable);
  } catch (const ArgError& e) {
    return e.what();
  }
  return std::string(kMalformedCallText);  // not reached: neither payload has a value
}

}  // namespace

void pass_call(std::optional<BridgeMessage> message, std::string_view expected_key,
               const InvokeHandler& invoke, const std::shared_ptr<AppHandle>& app,
               const std::shared_ptr<WindowHandle>& window, const Resolver::Settle& settle) {
  // Strings are checked only when present: the body must then be JSON, the mark at least
  // kMinStringMark characters, and every string UTF-8.
  if (!message || (!message->strings.empty() && (message->bytes || message->mark.size() < kMinStringMark ||
                                                  !std::ranges::all_of(message->strings, is_valid_utf8)))) {
    settle(Answer::rejected(std::string(kMalformedCallText)));
    return;
  }
  // An empty expected key refuses every call.
  if (expected_key.empty() || !same_key(message->key, expected_key)) {
    log::error("vyr_desktop::ipc", "IPC call refused: the invoke key does not match");
    settle(Answer::rejected(std::string(kInvalidKeyText)));
    return;
  }
  if (message->cmd.starts_with("plugin:")) {
    settle(Answer::rejected(not_found_text(message->cmd)));
    return;
  }
  if (message->oversized) {
    settle(Answer::rejected(oversized_text(*message)));
    return;
  }
  Payload payload;
  if (message->bytes) {
    payload = RawBytes{.data = {message->body.begin(), message->body.end()}};
  } else {
    payload = PayloadText{
        .text = std::move(message->body), .strings = std::move(message->strings), .mark = std::move(message->mark)};
  }
  InvokeRequest request{.command = message->cmd, .payload = std::move(payload), .app = app, .window = window,
                        .settle = settle};
  if (!invoke(std::move(request))) settle(Answer::rejected(not_found_text(message->cmd)));
}

std::string rejection_text(std::string_view message) {
  // error_handler_t::replace turns bytes that are not UTF-8 into U+FFFD instead of throwing.
  return nlohmann::json(message).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace vyr::window
