#include "window/ipc_gate.h"

#include <openssl/crypto.h>

#include <nlohmann/json.hpp>

#include "base/base64.h"
#include "base/log.h"

namespace vyr::window {
namespace {

bool same_key(std::string_view given, std::string_view expected) {
  return given.size() == expected.size() && CRYPTO_memcmp(given.data(), expected.data(), expected.size()) == 0;
}

}  // namespace

void pass_call(std::optional<BridgeMessage> message, std::string_view expected_key,
               const InvokeHandler& invoke, const std::shared_ptr<AppHandle>& app,
               const std::shared_ptr<WindowHandle>& window, const Resolver::Settle& settle) {
  if (!message || (!message->strings.empty() && (message->bytes || message->mark.size() < kMinStringMark))) {
    settle(Answer::rejected(std::string(kMalformedCallText)));
    return;
  }
  if (expected_key.empty() || !same_key(message->key, expected_key)) {
    log::error("vyr_desktop::ipc", "IPC call refused: the invoke key does not match");
    settle(Answer::rejected(std::string(kInvalidKeyText)));
    return;
  }
  if (message->cmd.starts_with("plugin:")) {
    settle(Answer::rejected(not_found_text(message->cmd)));
    return;
  }
  Payload payload;
  if (message->bytes) {
    std::string error;
    std::optional<std::string> bytes = base64_decode_strict(message->body, &error);
    if (!bytes) {
      settle(Answer::rejected(std::string(kMalformedCallText)));
      return;
    }
    payload = RawBytes{.data = {bytes->begin(), bytes->end()}};
  } else {
    payload = PayloadText{
        .text = std::move(message->body), .strings = std::move(message->strings), .mark = std::move(message->mark)};
  }
  InvokeRequest request{.command = message->cmd, .payload = std::move(payload), .app = app, .window = window,
                        .settle = settle};
  if (!invoke(std::move(request))) settle(Answer::rejected(not_found_text(message->cmd)));
}

std::string reply_text(const Answer& answer) {
  if (answer.ok) return R"({"ok":true,"value":)" + answer.text + "}";
  return R"({"ok":false,"error":)" +
         nlohmann::json(answer.text).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "}";
}

}  // namespace vyr::window
