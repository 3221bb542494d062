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
  if (window.top !== window) return;
  var send = window.fetch.bind(window);
  var listeners = new Map();
  var CALLS = 'vyr://localhost/__ipc';

  function internalError(cmd) {
    return 'Command ' + String(cmd) + ' failed: internal error';
  }

  // One POST to the program's own origin: the JSON text of args as UTF-8, or a bytes payload as it
  // is. The answer's status says how it was settled: 200 the answer's JSON text, 400 the rejection
  // as a JSON string; anything else is an internal error.
  function invoke(cmd, args, options) {
    if (args === undefined) args = {};
    return new Promise(function (resolve, reject) {
      var bytes = args instanceof ArrayBuffer || ArrayBuffer.isView(args);
      var body = bytes ? args : JSON.stringify(args);
      var url = typeof cmd === 'string' ? CALLS + '/' + encodeURIComponent(cmd) : CALLS;
      var headers = { 'Content-Type': bytes ? 'application/octet-stream' : 'application/json' };
      headers['X-VYR-Invoke-Key'] = key;
      send(url, { method: 'POST', headers: headers, body: body, cache: 'no-store', credentials: 'omit' })
        .then(function (response) {
          if (response.status !== 200 && response.status !== 400) { reject(internalError(cmd)); return; }
          return response.json().then(function (answer) {
            if (response.status === 200) resolve(answer);
            else reject(typeof answer === 'string' ? answer : internalError(cmd));
          });
        })
        .catch(function () { reject(internalError(cmd)); });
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
