// The desktop's WebSocket server out of file descriptors: the accept loop reports each failed
// accept and pauses before the next, and serves again once descriptors are free.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import { test } from 'node:test';
import WebSocket from 'ws';

import { Desktop, openClient, sleep } from './ws_desktop.mjs';

const ACCEPT_ERROR = 'TCP accept error: Too many open files';

// The soft limit on open descriptors of a process (prlimit reads and sets another process's).
const softLimit = (pid) => execFileSync('prlimit', [`--pid=${pid}`, '--nofile', '--output=SOFT', '--noheadings']).toString().trim();
const setSoftLimit = (pid, limit) => execFileSync('prlimit', [`--pid=${pid}`, `--nofile=${limit}:`]);

test('out of file descriptors: "TCP accept error" about ten times a second, not a flood; serves again after', async () => {
  const d = new Desktop();
  const held = [];
  try {
    const port = await d.start();
    const pid = d.child.pid;
    // A descriptor limit of 64, or a little above what the running server holds where its io pool
    // alone takes more (one context per core); each held connection takes one more.
    const saved = softLimit(pid);
    const open = fs.readdirSync(`/proc/${pid}/fd`).length;
    setSoftLimit(pid, Math.max(64, open + 16));
    for (let i = 0; i < 80; i++) {
      const ws = new WebSocket(`ws://127.0.0.1:${port}/`);
      ws.on('error', () => {});
      held.push(ws);
    }
    await d.waitFor('ERROR', ACCEPT_ERROR);

    // The loop pauses 100 ms after each failure: about ten lines a second, fewer on a loaded
    // machine, thousands without the pause. Counted over a measured window.
    const errors = () => d.linesAt('ERROR', /^TCP accept error/);
    const before = errors().length;
    const from = Date.now();
    await sleep(2000);
    const lines = errors().length - before;
    const seconds = (Date.now() - from) / 1000;
    const perSecond = lines / seconds;
    assert.ok(perSecond >= 2 && perSecond <= 40, `${lines} lines in ${seconds} s`);
    assert.deepEqual([...new Set(errors().map((l) => l.text))], [ACCEPT_ERROR]);

    // Descriptors come back and the held connections leave; a new client is then taken, subscribed
    // and reached. The limit is raised first: a client that left keeps its descriptor until a
    // broadcast's send to it fails, so the descriptors come back through the limit.
    setSoftLimit(pid, saved);
    for (const ws of held) ws.terminate();
    const client = await openClient(port);
    await d.subscribed(client);
    await d.ok('ws_broadcast', { message: 'served again' });
    assert.deepEqual(await client.next(), { data: 'served again', binary: false });
    client.ws.terminate();
    await d.ok('ws_stop_server');
  } finally {
    for (const ws of held) ws.terminate();
    await d.close();
  }
});
