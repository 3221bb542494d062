// The desktop's WebSocket server under a low limit of file descriptors: the accept loop reports each
// failed accept and pauses before the next; a client that leaves gives its descriptor back at once,
// so the server serves on under the same limit, with no broadcast needed.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { test } from 'node:test';
import WebSocket from 'ws';

import { Desktop, openClient, openDescriptors, sleep, within } from './ws_desktop.mjs';

const ACCEPT_ERROR = 'TCP accept error: Too many open files';

// Lowers the soft limit on open descriptors of a process (prlimit sets another process's) to 64, or
// a little above what the running server holds where its io pool alone takes more (one context per
// processor it may run on), for good. Answers the limit.
function lowerLimit(pid) {
  const limit = Math.max(64, openDescriptors(pid) + 16);
  execFileSync('prlimit', [`--pid=${pid}`, `--nofile=${limit}:`]);
  return limit;
}

test('out of file descriptors: "TCP accept error" about ten times a second, not a flood; serves again after', async () => {
  const d = new Desktop();
  const held = [];
  try {
    const port = await d.start();
    lowerLimit(d.child.pid);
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

    // The held connections leave, the limit kept: their descriptors come back at once, and a new
    // client is then taken, subscribed and reached.
    for (const ws of held) ws.terminate();
    const client = await within(openClient(port), 'a new client served');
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

// One client connects, completes its handshake and leaves; answers once the server has removed it.
// An even `i` leaves with the closing handshake, whose end is the server closing its side; an odd
// one drops the connection.
async function connectAndLeave(d, port, i) {
  const c = await within(openClient(port), `client ${i} served`);
  const { connection_id: id } = await d.until(() => d.entryOf(c.localPort), 'the entry');
  if (i % 2 === 0) {
    c.ws.close();
    await within(c.closed, `client ${i} closed by the server`);
  } else {
    c.ws.terminate();
  }
  await d.waitFor('INFO', `WebSocket connection ${id} removed`);
}

test('clients that connect and leave one at a time, many more than the limit: each gives its descriptor back', async () => {
  const d = new Desktop();
  try {
    const port = await d.start();
    const pid = d.child.pid;
    const cycles = 4 * lowerLimit(pid);
    // Each context of the io pool (one per processor the program may run on, as it counts them)
    // opens its own descriptors with its first client: two rounds of clients first, so that the
    // count before the cycles includes them.
    const contexts = 2 * (await d.ok('usable_processors'));
    for (let i = 0; i < contexts; i++) await connectAndLeave(d, port, i);
    const before = openDescriptors(pid);
    for (let i = 0; i < cycles; i++) await connectAndLeave(d, port, i);

    const client = await within(openClient(port), 'a client after the cycles');
    await d.subscribed(client);
    const after = openDescriptors(pid);
    assert.ok(after <= before + 10, `${after} descriptors open after ${cycles} clients left, ${before} before`);
    assert.deepEqual(d.linesAt('INFO', /^WebSocket broadcast sent/), [], 'no broadcast before');
    // Only the program's own receiver and this client's are counted.
    assert.equal(await d.ok('ws_broadcast', { message: 'served' }), 2);
    assert.deepEqual(await client.next(), { data: 'served', binary: false });
    assert.deepEqual(d.linesAt('WARN', /^Broadcast send to /), [], d.log());
    client.ws.close();
    await d.ok('ws_stop_server');
  } finally {
    await d.close();
  }
});
