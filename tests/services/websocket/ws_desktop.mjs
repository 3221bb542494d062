// Harness for the desktop's WebSocket server: runs the test program that serves the commands over
// stdin/stdout (ws_test_desktop), calls them as the page would, and follows the log it writes on
// stderr. The clients come from tests/support/ws_client.mjs.
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import { waitUntilFound } from '../../support/ws_client.mjs';

export { frame, openClient, rawConnect } from '../../support/ws_client.mjs';

const PROGRAM = process.env.VYR_WS_TEST_DESKTOP;
if (!PROGRAM) throw new Error('VYR_WS_TEST_DESKTOP must name the built ws_test_desktop');

export const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

// How many descriptors the process `pid` holds open.
export const openDescriptors = (pid) => fs.readdirSync(`/proc/${pid}/fd`).length;

// Resolves as `promise` does; rejects naming `what` when it has not settled within timeoutMs.
export function within(promise, what, timeoutMs = 20000) {
  let timer;
  const late = new Promise((_, reject) => {
    timer = setTimeout(() => reject(new Error(`${what} did not happen within ${timeoutMs} ms`)), timeoutMs);
  });
  return Promise.race([promise, late]).finally(() => clearTimeout(timer));
}

const live = new Set();
process.on('exit', () => {
  for (const child of live) child.kill('SIGKILL');
});

export class Desktop {
  // `handshakeLimitMs`, when given, is the servers' handshake time limit (else the program's own).
  constructor({ handshakeLimitMs } = {}) {
    const args = handshakeLimitMs === undefined ? [] : [String(handshakeLimitMs)];
    this.child = spawn(PROGRAM, args, { env: { ...process.env, NO_COLOR: '1' } });
    live.add(this.child);
    this.lines = [];
    this.waiters = [];
    this.pending = new Map();
    this.nextId = 1;
    let out = '';
    this.child.stdout.on('data', (chunk) => {
      out += chunk.toString('utf8');
      let i;
      while ((i = out.indexOf('\n')) >= 0) {
        const reply = JSON.parse(out.slice(0, i));
        out = out.slice(i + 1);
        const settle = this.pending.get(reply.id);
        this.pending.delete(reply.id);
        settle?.(reply);
      }
    });
    let err = '';
    this.child.stderr.on('data', (chunk) => {
      err += chunk.toString('utf8');
      let i;
      while ((i = err.indexOf('\n')) >= 0) {
        // "2025-…Z  INFO vyr_desktop::websocket: message" kept as "INFO message".
        const m = err.slice(0, i).match(/^\S+\s+(\w+) ([^:\s]+(?:::[^:\s]+)*): (.*)$/);
        this.lines.push(m ? { level: m[1], target: m[2], text: m[3] } : { level: '', target: '', text: err.slice(0, i) });
        err = err.slice(i + 1);
      }
      for (const w of [...this.waiters]) w();
    });
    this.exited = new Promise((resolve) => this.child.on('close', () => { live.delete(this.child); resolve(); }));
  }

  // Resolves with { ok, value } (the answer parsed) or { ok: false, error }.
  call(command, args = {}) {
    const id = this.nextId++;
    return new Promise((resolve) => {
      this.pending.set(id, (r) => resolve(r.ok ? { ok: true, value: JSON.parse(r.text) } : { ok: false, error: r.text }));
      this.child.stdin.write(JSON.stringify({ id, command, args }) + '\n');
    });
  }

  // The answer of a call that must succeed.
  async ok(command, args = {}) {
    const r = await this.call(command, args);
    if (!r.ok) throw new Error(`${command} failed: ${r.error}`);
    return r.value;
  }

  async start(args = {}) {
    return (await this.ok('ws_start_server', args)).port;
  }

  // Log messages at `level` ("INFO", "WARN", ...) whose text matches.
  linesAt(level, pattern) {
    return this.lines.filter((l) => l.level === level && (typeof pattern === 'string' ? l.text === pattern : pattern.test(l.text)));
  }

  // Resolves with the first line at `level` matching `pattern` (text or RegExp); rejects after timeoutMs.
  waitFor(level, pattern, timeoutMs = 20000) {
    return waitUntilFound(this, () => this.linesAt(level, pattern)[0],
      () => `no ${level} line ${pattern} within ${timeoutMs} ms\n${this.log()}`, timeoutMs);
  }

  // Polls `probe` (async) until it returns a truthy value; rejects after timeoutMs.
  async until(probe, what, timeoutMs = 20000) {
    const end = Date.now() + timeoutMs;
    for (;;) {
      const v = await probe();
      if (v) return v;
      if (Date.now() > end) throw new Error(`${what} did not happen within ${timeoutMs} ms\n${this.log()}`);
      await sleep(20);
    }
  }

  // The connection record whose peer port is `localPort`, once listed.
  async entryOf(localPort) {
    const list = await this.ok('ws_get_connections');
    return list.find((c) => c.peer_addr === `127.0.0.1:${localPort}`);
  }

  // Waits until a client has sent one text and the server counted it: from then on the client's
  // outbound loop is subscribed (the subscription comes right after the handshake).
  async subscribed(client) {
    client.ws.send('sync');
    return this.until(async () => (await this.entryOf(client.localPort))?.messages_received >= 1, 'the sync message');
  }

  log() {
    return this.lines.map((l) => `${l.level} ${l.text}`).join('\n');
  }

  async close() {
    this.child.stdin.end();
    await this.exited;
  }
}

// Splits what a server sent into frames: { opcode, fin, payload }. Server frames are unmasked.
export function parseFrames(buffer) {
  const frames = [];
  let at = 0;
  while (buffer.length - at >= 2) {
    const fin = (buffer[at] & 0x80) !== 0;
    const opcode = buffer[at] & 0x0f;
    let len = buffer[at + 1] & 0x7f;
    let head = 2;
    if (len === 126) {
      if (buffer.length - at < 4) break;
      len = buffer.readUInt16BE(at + 2);
      head = 4;
    } else if (len === 127) {
      if (buffer.length - at < 10) break;
      len = Number(buffer.readBigUInt64BE(at + 2));
      head = 10;
    }
    if (buffer.length - at < head + len) break;
    frames.push({ opcode, fin, payload: buffer.subarray(at + head, at + head + len) });
    at += head + len;
  }
  return frames;
}
