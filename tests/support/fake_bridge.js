'use strict';
// A stand-in for the browser bridge, for the line protocol's edge cases and the bridge's callers.
// The tests copy it to <folder>/playwright-sidecar/playwright-bridge.js (tests/support/fake_bridge.h)
// and hand the desktop <folder> as its own.
//
// It appends every raw request line to requests.log beside itself and its pid to pids.log at start.
// FAKE_BRIDGE_MODE (from the environment the desktop passes on) sets how the whole bridge behaves:
//   throw-at-load   throws before reading anything
//   exit-on-launch  exits when "launch" comes, without answering
//   launch-fails    answers "launch" with success false
//   stubborn        ignores the end of its input and SIGTERM
// The goto URL sets the answer to the goto and to what follows (every other reply carries the pid
// in "title" and the request line in "bodyPreview"; a screenshot's also that line, in base64, as
// "screenshotBase64"):
//   raw:<base64>,<base64>,...  writes these bytes as the goto reply, one piece every 50 ms
//   rawexit:<base64>,...       the same, then exits
//   big:<n>                    answers with a title of n bytes
//   silent                     never answers the goto
//   stale                      answers the goto with "oops", then with a real line
//   exit                       exits without answering the goto
//   exit-after                 answers the goto, then exits once its reply is out
//   stop-reading               answers the goto, then reads nothing more
//   fail                       answers the goto with success false ("goto failed"), and the page
//                              commands after it too, until the next launch or goto (as the real
//                              bridge does after a page that does not load)
//   refused                    the same with "URL not allowed" (as the real bridge does with a URL
//                              it refuses)
const fs = require('node:fs');
const path = require('node:path');

const mode = process.env.FAKE_BRIDGE_MODE || '';
if (mode === 'throw-at-load') throw new Error('the fake bridge fails at load');

fs.appendFileSync(path.join(__dirname, 'pids.log'), `${process.pid}\n`);
if (mode === 'stubborn') {
  process.on('SIGTERM', () => {});
  setInterval(() => {}, 1000);  // alive after the end of its input
}

function out(bytes) {
  try {
    fs.writeSync(1, bytes);
  } catch {
    process.exit(0);  // the desktop has stopped listening
  }
}
const reply = (fields) => out(JSON.stringify({ success: true, title: String(process.pid), ...fields }) + '\n');

const FAILURES = {
  fail: '{"success":false,"error":"goto failed"}\n',
  refused: '{"success":false,"error":"URL not allowed"}\n',
};
let failure = null; // the failed goto's reply, repeated by the page commands after it

function answer(raw) {
  fs.appendFileSync(path.join(__dirname, 'requests.log'), raw + '\n');
  const request = JSON.parse(raw);
  if (request.command === 'launch') {
    if (mode === 'exit-on-launch') process.exit(0);
    failure = null;
    if (mode === 'launch-fails') return out('{"success":false,"error":"no browser"}\n');
    return reply({});
  }
  if (request.command !== 'goto') {
    if (failure) return out(failure);
    if (request.command === 'screenshot') return reply({ bodyPreview: raw, screenshotBase64: Buffer.from(raw).toString('base64') });
    return reply({ bodyPreview: raw });
  }
  const url = request.url;
  failure = Object.hasOwn(FAILURES, url) ? FAILURES[url] : null;
  if (failure) return out(failure);
  if (url.startsWith('big:')) return reply({ title: 't'.repeat(Number(url.slice(4))) });
  if (url.startsWith('raw:') || url.startsWith('rawexit:')) {
    const exit = url.startsWith('rawexit:');
    const pieces = url.slice(url.indexOf(':') + 1).split(',').map((b) => Buffer.from(b, 'base64'));
    stdin.pause();
    pieces.forEach((piece, i) => setTimeout(() => {
      out(piece);
      if (i === pieces.length - 1) {
        if (exit) process.exit(0);
        stdin.resume();
        drain();
      }
    }, 50 * i));
    return undefined;
  }
  switch (url) {
    case 'silent':
      return undefined;
    case 'stale':
      out('oops\n');
      return reply({ url });
    case 'exit':
      return process.exit(0);
    case 'exit-after':
      reply({ url });
      return process.exit(0);
    case 'stop-reading':
      reply({ url });
      stdin.pause();
      setInterval(() => {}, 1000);  // a paused stdin alone would let the process end
      return undefined;
    default:
      return reply({ url, bodyPreview: raw });
  }
}

const stdin = process.stdin;
let pending = '';
stdin.setEncoding('utf8');
function drain() {
  let lf;
  while ((lf = pending.indexOf('\n')) >= 0 && !stdin.isPaused()) {
    const line = pending.slice(0, lf);
    pending = pending.slice(lf + 1);
    answer(line);
  }
}
stdin.on('data', (chunk) => {
  pending += chunk;
  drain();
});
stdin.on('end', () => {
  if (mode !== 'stubborn') process.exit(0);
});
