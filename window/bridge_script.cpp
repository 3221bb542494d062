#include "window/bridge_script.h"

#include <openssl/rand.h>

#include <array>
#include <stdexcept>

#include "base/text.h"

namespace vyr::window {
namespace {

// The placeholder sits inside a single-quoted JavaScript string literal and becomes the value of
// the closure's key variable.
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

  // Strings this long follow the JSON text, so that neither side scans them as JSON.
  var LONG = 0x10000;

  function newMark() {
    var bytes = crypto.getRandomValues(new Uint8Array(16));
    var hex = '';
    for (var i = 0; i < bytes.length; i++) hex += (bytes[i] + 0x100).toString(16).slice(1);
    return 'vyr-string-' + hex + '-';
  }

  // The body of a call with JSON arguments, setting its headers: the JSON text of args, each long
  // well-formed string value replaced by mark + its index and following the text, the lengths of
  // the pieces in a header (a string that is not well-formed stays in the text, where the native
  // side refuses it as before). The request sends the whole as UTF-8.
  function textCall(args, headers) {
    var strings = [];
    var mark = null;
    var text = JSON.stringify(args, function (k, v) {
      if (typeof v !== 'string' || v.length < LONG || !v.isWellFormed()) return v;
      if (mark === null) mark = newMark();
      strings.push(v);
      return mark + (strings.length - 1);
    });
    headers['Content-Type'] = 'application/json';
    if (mark === null) return text;
    strings.unshift(text);
    headers['X-VYR-Body-Parts'] = strings.map(function (s) { return s.length; }).join(',');
    headers['X-VYR-String-Mark'] = mark;
    return strings.join('');
  }

  // Every call is a POST to the program's own origin; its answer is the response: 200 with the
  // answer's JSON text, 400 with the rejection's text as a JSON string. Nothing of the call stays
  // with WebKit once the response has been read.
  function invoke(cmd, args, options) {
    if (args === undefined) args = {};
    return new Promise(function (resolve, reject) {
      function failed() { reject(internalError(cmd)); }
      var headers = { 'X-VYR-Invoke-Key': key };
      var body;
      if (args instanceof ArrayBuffer || ArrayBuffer.isView(args)) {
        headers['Content-Type'] = 'application/octet-stream';
        body = args;
      } else {
        body = textCall(args, headers);
      }
      var url = typeof cmd === 'string' ? CALLS + '/' + encodeURIComponent(cmd) : CALLS;
      send(url, { method: 'POST', headers: headers, body: body, cache: 'no-store', credentials: 'omit' })
        .then(function (response) {
          if (response.status !== 200 && response.status !== 400) { failed(); return; }
          return response.json().then(function (answer) {
            if (response.status === 200) resolve(answer);
            else if (typeof answer === 'string') reject(answer);
            else failed();
          });
        })
        .catch(failed);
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

// Exactly 64 characters, each 0-9 or a-f, and upper-case hex is refused. No quote, backslash or
// newline can pass, so the key cannot end the string literal it is pasted into.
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
  // RAND_bytes returns 1 only on success; anything else throws instead of returning a key made
  // from bytes that were not filled.
  if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) {
    throw std::runtime_error("the secure random source failed");
  }
  // Two hex digits per byte give the 64 characters that is_key demands.
  return hex_lower(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

std::string bridge_script(std::string_view key) {
  // The check runs before substitution, so a bad key throws and no script is built.
  if (!is_key(key)) throw std::invalid_argument("an invoke key is 64 lower-case hex digits");
  std::string source(kBridgeSource);
  // The source holds the mark exactly once, so find succeeds and one replace is enough.
  source.replace(source.find(kKeyMark), kKeyMark.size(), key);
  return source;
}

}  // namespace vyr::window
