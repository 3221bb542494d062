// Test harness for the built vyr_daemon: starts it in a temporary configuration folder, follows
// its log, and offers the clients the tests use (tests/support/ws_client.mjs: npm `ws`, and a
// raw-socket client for frames that `ws` refuses to send).
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { openClient, waitUntilFound } from '../support/ws_client.mjs';

export { frame, openClient, rawConnect } from '../support/ws_client.mjs';

export const DAEMON = process.env.VYR_DAEMON;
if (!DAEMON) throw new Error('VYR_DAEMON must name the built vyr_daemon');

export const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

export function tempDir() {
  return fs.mkdtempSync(path.join(os.tmpdir(), 'vyr-daemon-test-'));
}

// Daemons still running when this test process exits are killed with it.
const live = new Set();
process.on('exit', () => {
  for (const child of live) child.kill('SIGKILL');
});

// A running daemon. Start with Daemon.start(); every line it logs is kept with its arrival time.
export class Daemon {
  // options.env: variables to set (a value of undefined removes the variable);
  // options.xdg: false to leave XDG_CONFIG_HOME alone; options.command/args: start it through
  // another program (the daemon's path is appended last), e.g. a shell that sets limits.
  static async start(options = {}) {
    const d = new Daemon(options);
    try {
      await d.waitFor(/Daemon ready\. Waiting for shutdown signal\.\.\./, 20000);
    } catch (err) {
      await d.kill();
      throw err;
    }
    return d;
  }

  constructor({ env = {}, xdg = true, command, args = [], cwd } = {}) {
    this.config = tempDir();
    const childEnv = { ...process.env, NO_COLOR: '1' };
    if (xdg) childEnv.XDG_CONFIG_HOME = this.config;
    for (const [k, v] of Object.entries(env)) {
      if (v === undefined) delete childEnv[k];
      else childEnv[k] = v;
    }
    this.portFile = path.join(this.config, 'VYR', 'daemon-port.txt');
    this.lines = [];
    this.stderr = '';
    this.waiters = [];
    this.child = command
      ? spawn(command, [...args, DAEMON], { env: childEnv, cwd: cwd ?? this.config })
      : spawn(DAEMON, [], { env: childEnv, cwd: cwd ?? this.config });
    let partial = '';
    this.child.stdout.on('data', (chunk) => {
      partial += chunk.toString('utf8');
      let i;
      while ((i = partial.indexOf('\n')) >= 0) {
        this.lines.push({ text: partial.slice(0, i), at: Date.now() });
        partial = partial.slice(i + 1);
      }
      this.wake();
    });
    this.child.stdout.on('error', () => {});
    this.child.stderr.on('data', (chunk) => { this.stderr += chunk.toString('utf8'); });
    live.add(this.child);
    // The exit counts once its last output has been read: 'close' comes after both, 'exit' may come
    // before the last lines (the time is still the exit's).
    let exitAt = null;
    this.child.on('exit', () => { exitAt = Date.now(); });
    this.exited = new Promise((resolve) => {
      this.child.on('close', (code, signal) => {
        live.delete(this.child);
        this.exit = { code, signal, at: exitAt ?? Date.now() };
        this.wake();
        resolve(this.exit);
      });
    });
  }

  wake() {
    for (const w of [...this.waiters]) w();
  }

  // The first line matching `pattern` (a RegExp, or a predicate on the text); rejects after
  // `timeoutMs` or when the daemon exits first.
  waitFor(pattern, timeoutMs = 10000) {
    const matches = typeof pattern === 'function' ? pattern : (t) => pattern.test(t);
    return waitUntilFound(this, () => {
      const line = this.lines.find((l) => matches(l.text));
      if (line) return line;
      if (this.exit) throw new Error(`daemon exited (${JSON.stringify(this.exit)}) before ${pattern}\n${this.log()}`);
      return null;
    }, () => `no line ${pattern} within ${timeoutMs} ms\n${this.log()}`, timeoutMs);
  }

  linesWith(text) {
    return this.lines.filter((l) => l.text.includes(text));
  }

  log() {
    return this.lines.map((l) => l.text).join('\n') + (this.stderr ? `\n[stderr]\n${this.stderr}` : '');
  }

  get port() {
    const line = this.lines.find((l) => / WebSocket IPC server listening port=\d+$/.test(l.text));
    return Number(line.text.match(/port=(\d+)$/)[1]);
  }

  // Sends `signal` and resolves with the exit, how long the exit took after the signal (afterMs),
  // and how long the orderly stop took by the daemon's own clock: from the signal to the time stamp
  // of "VYR Daemon stopped" (stoppedMs; null without that line). The second leaves out what a
  // loaded machine or the sanitizers' exit-time work add to the process's end.
  async stop(signal = 'SIGTERM') {
    const sent = Date.now();
    if (!this.exit) this.child.kill(signal);
    const exit = await this.exited;
    const stopped = this.lines.find((l) => l.text.endsWith(' VYR Daemon stopped'));
    const stoppedMs = stopped ? Date.parse(stopped.text.slice(0, 23) + 'Z') - sent : null;
    return { ...exit, afterMs: exit.at - sent, stoppedMs };
  }

  // Ends the daemon whatever it does (for clean-up).
  async kill() {
    if (!this.exit) this.child.kill('SIGKILL');
    await this.exited;
    fs.rmSync(this.config, { recursive: true, force: true });
  }
}

// "client=127.0.0.1:PORT" for a local port of ours.
export const clientField = (localPort) => `client=127.0.0.1:${localPort}`;

// Waits until the daemon has logged both the ending line `what` and "WebSocket client
// disconnected" for the client on `localPort`, in that order, and returns the two lines.
export async function endedWith(daemon, localPort, what) {
  const who = clientField(localPort);
  const cause = await daemon.waitFor((t) => t.includes(`: ${what} ${who}`));
  const gone = await daemon.waitFor((t) => t.includes(`: WebSocket client disconnected ${who}`));
  return { cause, gone };
}

// A fresh `ws` client is served: its text comes back echoed.
export async function assertEchoes(port, text = 'still serving') {
  const c = await openClient(port);
  c.ws.send(text);
  const m = await c.next();
  c.ws.close();
  await c.closed;
  if (m.data !== `echo: ${text}`) throw new Error(`expected an echo, got ${JSON.stringify(m)}`);
}
