#include "window/bridge_script.h"

#include <openssl/rand.h>

#include <array>
#include <stdexcept>

#include "base/text.h"

namespace vyr::window {
namespace {

constexpr std::string_view kKeyMark = "@KEY@";

// Kept in one piece so it reads as the page sees it; @KEY@ is the only substitution.
constexpr std::string_view kBridgeSource = R"JS((function () {
  'use strict';
  var key = '@KEY@';
  var handlers = window.webkit && window.webkit.messageHandlers;
  var channel = handlers && handlers.vyrIpc;
  if (!channel || window.top !== window) return;
  var post = channel.postMessage.bind(channel);
  var listeners = new Map();

  function internalError(cmd) {
    return 'Command ' + String(cmd) + ' failed: internal error';
  }

  function bytesOf(args) {
    if (args instanceof ArrayBuffer) return new Uint8Array(args);
    return new Uint8Array(args.buffer, args.byteOffset, args.byteLength);
  }

  function base64(bytes) {
    var text = '';
    for (var i = 0; i < bytes.length; i += 0x8000) {
      text += String.fromCharCode.apply(null, bytes.subarray(i, i + 0x8000));
    }
    return btoa(text);
  }

  // Strings this long travel beside the JSON text, in parts, so that neither side holds them as
  // escaped JSON text; the text keeps a mark in their place.
  var LONG = 0x10000;
  var PART = 0x100000;

  function parts(text) {
    var out = [];
    for (var at = 0; at < text.length;) {
      var end = Math.min(at + PART, text.length);
      if (end < text.length && (text.charCodeAt(end) & 0xFC00) === 0xDC00) end--;  // keep a pair whole
      out.push(text.slice(at, end));
      at = end;
    }
    return out;
  }

  function newMark() {
    var bytes = crypto.getRandomValues(new Uint8Array(16));
    var hex = '';
    for (var i = 0; i < bytes.length; i++) hex += (bytes[i] + 0x100).toString(16).slice(1);
    return 'vyr-string-' + hex + '-';
  }

  // {cmd, key, body} with body the JSON text of args; each long well-formed string value is replaced
  // by mark + its index in strings, an array of its parts (a string that is not well-formed stays
  // in the text, where the native side refuses it as before).
  function textMessage(cmd, args) {
    var strings = [];
    var mark = null;
    var body = JSON.stringify(args, function (k, v) {
      if (typeof v !== 'string' || v.length < LONG || !v.isWellFormed()) return v;
      if (mark === null) mark = newMark();
      strings.push(parts(v));
      return mark + (strings.length - 1);
    });
    var message = { cmd: cmd, key: key, body: body };
    if (mark !== null) {
      message.strings = strings;
      message.mark = mark;
    }
    return message;
  }

  function invoke(cmd, args, options) {
    if (args === undefined) args = {};
    return new Promise(function (resolve, reject) {
      var message;
      if (args instanceof ArrayBuffer || ArrayBuffer.isView(args)) {
        message = { cmd: cmd, key: key, bytes: true, body: base64(bytesOf(args)) };
      } else {
        message = textMessage(cmd, args);
      }
      post(message).then(function (reply) {
        var answer;
        if (Array.isArray(reply)) {  // a resolved answer's JSON text, in parts
          try { answer = JSON.parse(reply.join('')); } catch (e) { reject(internalError(cmd)); return; }
          resolve(answer);
          return;
        }
        if (typeof reply !== 'string') { reject(internalError(cmd)); return; }
        try { answer = JSON.parse(reply); } catch (e) { reject(internalError(cmd)); return; }
        if (answer && answer.ok === true) resolve(answer.value);
        else reject(answer && typeof answer.error === 'string' ? answer.error : internalError(cmd));
      }, function () { reject(internalError(cmd)); });
    });
  }

  function listen(event, handler) {
    var set = listeners.get(event);
    if (!set) { set = new Set(); listeners.set(event, set); }
    var entry = function (e) { handler(e); };
    set.add(entry);
    return function () { set.delete(entry); };
  }

  function emit(event, payload) {
    var set = listeners.get(event);
    if (!set) return;
    set.forEach(function (entry) {
      try { entry({ event: event, payload: payload }); } catch (e) { setTimeout(function () { throw e; }); }
    });
  }

  Object.defineProperty(window, '__VYR_IPC__', {
    value: Object.freeze({ invoke: invoke, listen: listen, __emit: emit }),
    writable: false, configurable: false, enumerable: false
  });
})();
)JS";

bool is_key(std::string_view key) {
  if (key.size() != 64) return false;
  for (char c : key) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

}  // namespace

std::string new_invoke_key() {
  std::array<unsigned char, 32> bytes{};
  if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) {
    throw std::runtime_error("the secure random source failed");
  }
  return hex_lower(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

std::string bridge_script(std::string_view key) {
  if (!is_key(key)) throw std::invalid_argument("an invoke key is 64 lower-case hex digits");
  std::string source(kBridgeSource);
  source.replace(source.find(kKeyMark), kKeyMark.size(), key);
  return source;
}

}  // namespace vyr::window
