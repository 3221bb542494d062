// What clients send to the desktop's WebSocket server and how their connections end: counted
// messages and control frames, refused origins, malformed and oversized frames, a client that
// leaves, a stop with clients open, and a client that falls behind the broadcast ring.
import assert from 'node:assert/strict';
import { test } from 'node:test';

import { Desktop, frame, openClient, openDescriptors, parseFrames, rawConnect, sleep, within } from './ws_desktop.mjs';

async function withServer(body) {
  const d = new Desktop();
  try {
    const port = await d.start();
    await body(d, port);
    await d.ok('ws_stop_server');
  } finally {
    await d.close();
  }
}

// The entry's id once the server lists the client.
async function idOf(d, localPort) {
  return (await d.until(() => d.entryOf(localPort), 'the entry')).connection_id;
}

test('messages and control frames a client sends are counted, never answered', () =>
  withServer(async (d, port) => {
    const client = await openClient(port);
    const id = await idOf(d, client.localPort);
    const received = async (n) =>
      d.until(async () => (await d.entryOf(client.localPort))?.messages_received === n, `messages_received ${n}`);
    const debugLines = () => d.linesAt('DEBUG', new RegExp(`^WS message from ${id}: `)).map((l) => l.text);

    client.ws.send('hello');
    await received(1);
    client.ws.send(Buffer.from('é'), { binary: true });
    await received(2);
    client.ws.send(Buffer.from([0xff]), { binary: true });  // not UTF-8: neither counted nor logged
    const pong = new Promise((resolve) => client.ws.once('pong', (data) => resolve(data.toString())));
    client.ws.ping('abc');
    assert.equal(await pong, 'abc');
    await received(3);
    client.ws.pong('');
    await received(4);
    // The log comes on its own pipe: wait for the fourth line rather than race the answers.
    await d.until(() => debugLines().length >= 4, 'four DEBUG lines');
    assert.deepEqual(debugLines(), [
      `WS message from ${id}: 5 bytes`,
      `WS message from ${id}: 2 bytes`,
      `WS message from ${id}: 3 bytes`,
      `WS message from ${id}: 0 bytes`,
    ]);
    client.ws.close(1000, 'bye');
    await d.waitFor('INFO', `WebSocket connection ${id} removed`);
    assert.equal(debugLines().at(-1), `WS message from ${id}: 3 bytes`);
    assert.equal(await d.entryOf(client.localPort), undefined);
    // The closing handshake is answered and the server closes its side at once.
    assert.equal((await within(client.closed, 'the close')).code, 1000);
    assert.equal(d.linesAt('WARN', /./).length, 0, d.log());

    // A Close without a status carries no reason: 0 bytes.
    const raw = await rawConnect(port);
    const rawId = await idOf(d, raw.localPort);
    raw.socket.write(frame(0x8));
    await d.waitFor('INFO', `WebSocket connection ${rawId} removed`);
    assert.deepEqual(d.linesAt('DEBUG', new RegExp(`^WS message from ${rawId}: `)).map((l) => l.text), [
      `WS message from ${rawId}: 0 bytes`,
    ]);
    await within(raw.ended, 'the server closing its side');
    assert.deepEqual(parseFrames(raw.received()).map((f) => f.opcode), [0x8]);
  }));

test('origins: loopback pages and tools are let in, other sites are refused', () =>
  withServer(async (d, port) => {
    for (const origin of [null, 'http://localhost:5173', 'https://127.0.0.2', 'http://[::1]:8080', 'HTTP://LOCALHOST']) {
      const c = await rawConnect(port, { extraHeaders: origin ? [`Origin: ${origin}`] : [] });
      assert.equal(c.status, 101, String(origin));
      c.socket.destroy();
    }
    for (const origin of ['https://evil.example', 'null', 'http://localhost.evil.example', 'http://127.0.0.1.evil.example']) {
      const c = await rawConnect(port, { extraHeaders: [`Origin: ${origin}`] });
      assert.equal(c.status, 403, origin);
      await d.waitFor('WARN', `WebSocket upgrade failed for 127.0.0.1:${c.localPort}: origin not allowed`);
      await c.ended;
      assert.equal(await d.entryOf(c.localPort), undefined);
    }
  }));

test('malformed and oversized frames end the read with a warning; large legal messages are counted', () =>
  withServer(async (d, port) => {
    const mib = 1 << 20;
    const bad = [
      ['unmasked', [frame(0x1, 'hi', { mask: false })]],
      ['frame header over 16 MiB', [frame(0x2, Buffer.alloc(0), { length: 16 * mib + 1 })]],
      ['70 MiB in five frames', [0, 1, 2, 3, 4].map((i) => frame(i === 0 ? 0x2 : 0x0, Buffer.alloc(14 * mib), { fin: i === 4 }))],
      ['invalid UTF-8 text', [frame(0x1, Buffer.from([0xc3, 0x28]))]],
    ];
    for (const [what, frames] of bad) {
      const c = await rawConnect(port);
      const id = await idOf(d, c.localPort);
      for (const f of frames) c.socket.write(f);
      await d.waitFor('WARN', new RegExp(`^WS read error from ${id}: `), 60000).catch((e) => assert.fail(`${what}: ${e.message}`));
      await d.waitFor('INFO', `WebSocket connection ${id} removed`);
      c.socket.destroy();
    }
    const big = await rawConnect(port);
    for (let i = 0; i < 2; i++) big.socket.write(frame(i === 0 ? 0x2 : 0x0, Buffer.alloc(10 * mib, 0x61), { fin: i === 1 }));
    await d.until(async () => (await d.entryOf(big.localPort))?.messages_received === 1, 'the 20 MiB message', 60000);
    big.socket.destroy();
  }));

test('a client that leaves is closed at once and no longer counted; no send is tried to it', () =>
  withServer(async (d, port) => {
    const stays = await openClient(port);
    await d.subscribed(stays);
    const mib = 1 << 20;
    const synced = async (c) => {
      const id = await idOf(d, c.localPort);
      c.socket.write(frame(0x1, 'sync'));
      await d.until(async () => (await d.entryOf(c.localPort))?.messages_received === 1, 'the sync message');
      return id;
    };
    // How a client leaves; whether it then waits to see the server close its side.
    const ways = [
      ['a Close frame', (c) => c.socket.write(frame(0x8, Buffer.from([0x03, 0xe8]))), true],
      ['a half-close without a Close frame', (c) => c.socket.end(), true],
      ['a frame over the limit', (c) => c.socket.write(frame(0x2, Buffer.alloc(0), { length: 16 * mib + 1 })), true],
      ['a dropped connection', (c) => c.socket.destroy(), false],
    ];
    for (const [how, leave, watches] of ways) {
      const c = await rawConnect(port);
      const id = await synced(c);
      leave(c);
      await d.waitFor('INFO', `WebSocket connection ${id} removed`);
      if (watches) await within(c.ended, `${how}: the server closing its side`);
      assert.equal(await d.ok('ws_broadcast', { message: how }), 2, how);
      assert.equal((await stays.next()).data, how);
      assert.ok(parseFrames(c.received()).every((f) => f.opcode !== 0x1), `${how}: no broadcast reached it`);
    }

    // A client that stops reading has a send waiting on it when it leaves: the connection is closed
    // under that send, which warns of nothing, and its descriptor comes back while the client still
    // reads nothing (the send alone would hold it for good). What was written before comes through,
    // cut short.
    const slowWays = [
      ['a frame over the limit', (c) => c.socket.write(frame(0x2, Buffer.alloc(0), { length: 16 * mib + 1 }))],
      ['a half-close', (c) => c.socket.end()],
    ];
    const count = 250;  // within the 256 slots, and far more than the socket buffers take unread
    const chunk = 'x'.repeat(64 * 1024);
    for (const [how, leave] of slowWays) {
      const slow = await rawConnect(port);
      const id = await synced(slow);
      slow.socket.pause();
      const held = openDescriptors(d.child.pid);
      for (let i = 0; i < count; i++) await d.ok('ws_broadcast', { message: chunk });
      leave(slow);
      await d.waitFor('INFO', `WebSocket connection ${id} removed`);
      // The socket is closed before the entry is removed.
      assert.ok(openDescriptors(d.child.pid) < held, `${how}: its descriptor still open under the waiting send`);
      slow.socket.resume();
      await within(slow.ended, `${how}: the server closing its side under a waiting send`);
      const delivered = parseFrames(slow.received()).filter((f) => f.opcode === 0x1).length;
      assert.ok(delivered < count, `${how}: all ${count} were sent before it left: no send was waiting`);
      assert.equal(await d.ok('ws_broadcast', { message: how }), 2);
      for (let i = 0; i < count; i++) await stays.next();
      assert.equal((await stays.next()).data, how);
    }
    assert.deepEqual(d.linesAt('WARN', /^Broadcast send to /), [], d.log());
    stays.ws.close();
  }));

test('after a stop an open client stays connected, hears nothing, and is no longer counted', async () => {
  const d = new Desktop();
  try {
    const port = await d.start();
    const client = await rawConnect(port);
    const id = await idOf(d, client.localPort);
    client.socket.write(frame(0x1, 'sync'));
    await d.until(async () => (await d.entryOf(client.localPort))?.messages_received === 1, 'the sync message');
    await d.ok('ws_stop_server');
    assert.deepEqual(await d.ok('ws_get_connections'), []);
    await sleep(400);  // the outbound loop has seen the flag after 200 ms idle
    assert.equal(await d.ok('ws_broadcast', { message: 'after the stop' }), 1);
    client.socket.write(frame(0x1, 'hi'));
    await d.waitFor('DEBUG', `WS message from ${id}: 2 bytes`);
    await sleep(100);
    assert.equal(client.received().length, 0, 'no frame at all, not even a Close');
    assert.equal(d.linesAt('INFO', `WebSocket connection ${id} removed`).length, 0);
    client.socket.destroy();
    await d.waitFor('INFO', `WebSocket connection ${id} removed`);
  } finally {
    await d.close();
  }
});

test('a client that falls more than 256 messages behind gets one lag and then the new messages', () =>
  withServer(async (d, port) => {
    const client = await rawConnect(port);
    const id = await idOf(d, client.localPort);
    client.socket.write(frame(0x1, 'sync'));
    await d.until(async () => (await d.entryOf(client.localPort))?.messages_received === 1, 'the sync message');
    client.socket.pause();
    const chunk = 'x'.repeat(64 * 1024 - 8);
    for (let i = 0; i < 400; i++) await d.ok('ws_broadcast', { message: `${String(i).padStart(7, '0')} ${chunk}` });
    client.socket.resume();
    await d.waitFor('WARN', new RegExp(`^Broadcast lagged by \\d+ messages for ${id}$`), 60000);
    await d.ok('ws_broadcast', { message: 'marker' });
    await d.until(() => parseFrames(client.received()).some((f) => f.payload.toString() === 'marker'), 'the marker', 60000);
    const texts = parseFrames(client.received()).map((f) => f.payload.toString());
    const marker = texts.indexOf('marker');
    assert.equal(marker, texts.length - 1);
    texts.slice(0, marker).forEach((t, i) => assert.equal(Number(t.slice(0, 7)), i, 'a contiguous prefix'));
    assert.ok(marker < 400, `${marker} of 400 arrived before the lag`);
    assert.equal(d.linesAt('WARN', /^Broadcast lagged by/).length, 1);
    client.socket.destroy();
  }));
