// The desktop's WebSocket server as the page and local clients use it: start, stop and list, the
// broadcast to several clients, the connection records.
import assert from 'node:assert/strict';
import net from 'node:net';
import { test } from 'node:test';

import { Desktop, openClient, rawConnect, sleep } from './ws_desktop.mjs';

async function withDesktop(body) {
  const d = new Desktop();
  try {
    await body(d);
  } finally {
    await d.close();
  }
}

test('start, start again, two starts at once, stop', () =>
  withDesktop(async (d) => {
    const status = await d.ok('ws_start_server');
    assert.deepEqual(Object.keys(status), ['running', 'port', 'connections']);
    assert.equal(status.running, true);
    assert.notEqual(status.port, 0);
    assert.equal(status.connections, 0);
    await d.waitFor('INFO', `WebSocket server started on port ${status.port}`);
    await d.waitFor('INFO', `WebSocket accept loop started on port ${status.port}`);
    assert.deepEqual(await d.call('ws_start_server', { port: null }), { ok: false, error: 'WebSocket server is already running' });
    assert.deepEqual(await d.call('ws_stop_server'), { ok: true, value: 'WebSocket server stopped' });
    await d.waitFor('INFO', 'WebSocket accept loop shutting down');
    await d.waitFor('INFO', 'WebSocket accept loop exited');

    const both = await Promise.all([d.call('ws_start_server'), d.call('ws_start_server')]);
    assert.equal(both.filter((r) => r.ok).length, 1, JSON.stringify(both));
    assert.deepEqual(both.find((r) => !r.ok).error, 'WebSocket server is already running');
    await d.ok('ws_stop_server');
    await d.until(() => d.linesAt('INFO', 'WebSocket server shutdown signaled').length === 2, 'the second stop line');
  }));

test('a port held elsewhere, a stop with nothing running, a restart on the same port', () =>
  withDesktop(async (d) => {
    const holder = net.createServer();
    await new Promise((resolve) => holder.listen(0, '127.0.0.1', resolve));
    const held = holder.address().port;
    assert.deepEqual(await d.call('ws_start_server', { port: held }), {
      ok: false,
      error: `Failed to bind TCP listener on 127.0.0.1:${held}: Address already in use`,
    });
    await new Promise((resolve) => holder.close(resolve));
    assert.deepEqual(await d.call('ws_stop_server'), { ok: true, value: 'WebSocket server stopped' });
    assert.equal(d.linesAt('INFO', 'WebSocket server shutdown signaled').length, 0);
    assert.deepEqual(await d.call('ws_start_server', { port: 70000 }).then((r) => r.ok), false);

    // A client that was served and left puts the port's old connection in TIME_WAIT; a restart on
    // the same port binds once the old listener has closed (at most 500 ms after the stop).
    const port = await d.start({ port: held });
    const client = await openClient(port);
    await d.subscribed(client);
    await d.ok('ws_stop_server');
    const atOnce = await d.call('ws_start_server', { port });  // may fail while the old loop waits
    if (atOnce.ok) await d.ok('ws_stop_server');
    await d.waitFor('INFO', 'WebSocket accept loop exited');
    client.ws.terminate();
    await sleep(600);
    assert.equal(await d.start({ port }), port);
    await d.ok('ws_stop_server');
  }));

test('broadcast: no client, two clients, an empty message, a hundred in order', () =>
  withDesktop(async (d) => {
    assert.equal(await d.ok('ws_broadcast', { message: 'nobody' }), 1);
    await d.waitFor('INFO', 'WebSocket broadcast sent to 1 receivers');
    const port = await d.start();
    const a = await openClient(port);
    const b = await openClient(port);
    await d.subscribed(a);
    await d.subscribed(b);
    assert.equal(await d.ok('ws_broadcast', { message: 'to both' }), 3);
    for (const c of [a, b]) assert.deepEqual(await c.next(), { data: 'to both', binary: false });
    assert.equal(await d.ok('ws_broadcast', { message: '' }), 3);
    for (const c of [a, b]) assert.deepEqual(await c.next(), { data: '', binary: false });
    for (let i = 0; i < 100; i++) await d.ok('ws_broadcast', { message: `m${i}` });
    for (const c of [a, b]) {
      for (let i = 0; i < 100; i++) assert.equal((await c.next()).data, `m${i}`);
    }
    const sent = await d.until(async () => {
      const list = await d.ok('ws_get_connections');
      return list.every((c) => c.messages_sent === 102) && list;
    }, 'the sent counts');
    assert.equal(sent.length, 2);
    assert.ok(d.linesAt('WARN', /./).length === 0, d.log());
    a.ws.close();
    b.ws.close();
    await d.ok('ws_stop_server');
  }));

test('connection records: id, time, peer and keys', () =>
  withDesktop(async (d) => {
    const port = await d.start();
    const before = Date.now();
    const client = await openClient(port);
    const after = Date.now();
    const entry = await d.until(() => d.entryOf(client.localPort), 'the entry');
    assert.deepEqual(Object.keys(entry), ['connection_id', 'peer_addr', 'connected_at', 'messages_sent', 'messages_received']);
    assert.match(entry.connection_id, /^ws_[0-9a-f]{8}$/);
    assert.equal(entry.peer_addr, `127.0.0.1:${client.localPort}`);
    assert.ok(entry.connected_at >= before - 5 && entry.connected_at <= after + 5, `${before} ${entry.connected_at} ${after}`);

    // A TCP client that has not sent its handshake is listed with zero counts and has no receiver
    // (until its handshake time limit, 10 s here, drops it).
    const silent = net.connect({ host: '127.0.0.1', port });
    await new Promise((resolve) => silent.on('connect', resolve));
    const quiet = await d.until(() => d.entryOf(silent.localPort), 'the silent entry');
    assert.equal(quiet.messages_sent + quiet.messages_received, 0);
    await d.subscribed(client);
    assert.equal(await d.ok('ws_broadcast', { message: 'x' }), 2);

    // A plain HTTP request: the upgrade fails, the entry goes, no "removed" line.
    const plain = await rawConnect(port, { request: 'GET / HTTP/1.1\r\nHost: x\r\n\r\n' });
    assert.ok(plain.status >= 400, String(plain.status));
    await d.waitFor('WARN', new RegExp(`^WebSocket upgrade failed for 127\\.0\\.0\\.1:${plain.localPort}: `));
    await plain.ended;
    assert.equal(await d.entryOf(plain.localPort), undefined);
    assert.equal(d.linesAt('INFO', /removed$/).length, 0);
    silent.destroy();
    client.ws.close();
    await d.ok('ws_stop_server');
  }));

test('a handshake not complete within its limit is dropped; an open client that stays silent is kept', async () => {
  const limitMs = 300;
  const d = new Desktop({ handshakeLimitMs: limitMs });
  try {
    const port = await d.start();
    const open = await openClient(port);
    const cases = [['a client that sends nothing', ''], ['half a request', 'GET / HTTP/1.1\r\nHost: x\r\n']];
    for (const [name, bytes] of cases) {
      const started = performance.now();
      const waiting = net.connect({ host: '127.0.0.1', port });
      waiting.on('error', () => {});
      const closed = new Promise((resolve) => waiting.on('close', resolve));
      let answer = '';
      waiting.on('data', (chunk) => { answer += chunk; });
      await new Promise((resolve) => waiting.on('connect', resolve));
      waiting.write(bytes);
      await d.waitFor('WARN', `WebSocket upgrade failed for 127.0.0.1:${waiting.localPort}: handshake timed out`);
      await closed;
      assert.ok(performance.now() - started >= limitMs, `${name}: dropped after ${performance.now() - started} ms`);
      assert.equal(answer, '', `${name}: no answer`);
      assert.equal(await d.entryOf(waiting.localPort), undefined, `${name}: its entry is gone`);
    }

    // Silent since its handshake, well past the limit: still listed and still served.
    assert.ok(await d.entryOf(open.localPort), 'the open client is listed');
    await d.subscribed(open);
    await d.ok('ws_broadcast', { message: 'after the limit' });
    assert.equal((await open.next()).data, 'after the limit');
    assert.equal(d.linesAt('INFO', /removed$/).length, 0);
    open.ws.close();
    await d.ok('ws_stop_server');
  } finally {
    await d.close();
  }
});
