// What a client of the daemon sees: echoes, pings, the handshake, and how each kind of ending is
// logged. One daemon serves every test in this file.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';
import {
  Daemon, assertEchoes, clientField, endedWith, frame, openClient, rawConnect, sleep,
} from './harness.mjs';

let daemon;
before(async () => { daemon = await Daemon.start(); });
after(async () => { await daemon?.kill(); });

describe('echo', () => {
  test('text comes back after "echo: ", byte for byte', async () => {
    const c = await openClient(daemon.port);
    for (const text of ['hello', '', 'é€😀', 'a\u0000b\r\n"quoted"']) {
      c.ws.send(text);
      assert.deepEqual(await c.next(), { data: `echo: ${text}`, binary: false });
    }
    c.ws.close();
    await c.closed;
  });

  test('a binary message gets no answer and the connection stays open', async () => {
    const c = await openClient(daemon.port);
    c.ws.send(Buffer.from([0, 1, 2, 255]), { binary: true });
    c.ws.send('x');
    assert.deepEqual(await c.next(), { data: 'echo: x', binary: false });
    c.ws.close();
    await c.closed;
  });

  test('a ping is answered with one pong carrying its payload', async () => {
    const c = await openClient(daemon.port);
    const pongs = [];
    c.ws.on('pong', (data) => pongs.push(data.toString()));
    c.ws.ping('abc');
    c.ws.send('after the ping');
    await c.next();
    await sleep(100);
    assert.deepEqual(pongs, ['abc']);
    c.ws.close();
    await c.closed;
  });

  test('50 clients at once each get their own echoes', async () => {
    const clients = await Promise.all(Array.from({ length: 50 }, () => openClient(daemon.port)));
    await Promise.all(clients.map(async (c, i) => {
      for (let k = 0; k < 3; k++) {
        c.ws.send(`client ${i} message ${k}`);
        assert.equal((await c.next()).data, `echo: client ${i} message ${k}`);
      }
    }));
    for (const c of clients) c.ws.close();
    await Promise.all(clients.map((c) => c.closed));
  });
});

describe('handshake', () => {
  test('any path, subprotocol or extension offer is accepted, and none is named back', async () => {
    const c = await rawConnect(daemon.port, {
      path: '/x?y=1',
      extraHeaders: ['Origin: http://127.0.0.1:1420', 'Sec-WebSocket-Protocol: foo',
        'Sec-WebSocket-Extensions: permessage-deflate; client_max_window_bits'],
    });
    assert.equal(c.status, 101);
    assert.equal(c.headers['sec-websocket-protocol'], undefined);
    assert.equal(c.headers['sec-websocket-extensions'], undefined);
    c.socket.write(frame(0x1, 'hi'));
    const reply = await c.waitBytes(2 + 8);
    assert.deepEqual(reply.subarray(0, 10), Buffer.concat([Buffer.from([0x81, 8]), Buffer.from('echo: hi')]));
    c.socket.write(frame(0x8));
    await c.ended;
  });

  // A web page may open a WebSocket to any address; only the loopback's own pages and clients that
  // send no Origin (local tools) are served.
  const served = [undefined, 'http://localhost:5173', 'https://127.0.0.2', 'http://[::1]:8080', 'HTTP://LOCALHOST'];
  for (const origin of served) {
    test(`Origin ${origin ?? 'absent'}: served`, async () => {
      const c = await openClient(daemon.port, origin === undefined ? {} : { origin });
      c.ws.send('hi');
      assert.deepEqual(await c.next(), { data: 'echo: hi', binary: false });
      c.ws.close();
      await c.closed;
    });
  }

  const refused = ['https://evil.example', 'null', 'http://localhost.evil.example', 'http://127.0.0.1.evil.example'];
  for (const origin of refused) {
    test(`Origin ${origin}: 403, closed, one "origin not allowed" line`, async () => {
      await assert.rejects(openClient(daemon.port, { origin }), /Unexpected server response: 403/);
      const c = await rawConnect(daemon.port, { extraHeaders: [`Origin: ${origin}`] });
      assert.equal(c.status, 403);
      assert.equal(c.headers.connection, 'close');
      await c.ended;
      assert.equal(c.received().length, 0);
      const who = clientField(c.localPort);
      const line = await daemon.waitFor((t) => t.includes(`WebSocket handshake failed ${who} `));
      assert.ok(line.text.endsWith(` WARN vyr_daemon: WebSocket handshake failed ${who} error=origin not allowed`), line.text);
      assert.equal(daemon.lines.filter((l) => l.text.includes(who)).length, 1, daemon.log());
    });
  }

  test('a plain HTTP request (as curl sends it) gets one "WebSocket handshake failed" line', async () => {
    const c = await rawConnect(daemon.port, {
      request: `GET / HTTP/1.1\r\nHost: 127.0.0.1:${daemon.port}\r\nUser-Agent: curl/7.88.1\r\nAccept: */*\r\n\r\n`,
    });
    assert.notEqual(c.status, 101);
    await c.ended;
    const who = clientField(c.localPort);
    const line = await daemon.waitFor((t) => t.includes(`WebSocket handshake failed ${who} error=`));
    assert.match(line.text, / WARN vyr_daemon: WebSocket handshake failed client=127\.0\.0\.1:\d+ error=\S/);
    await sleep(200);
    assert.equal(daemon.lines.filter((l) => l.text.includes(who)).length, 1, daemon.log());
  });
});

describe('endings', () => {
  test('a client Close: "Client requested close", a Close reply, then "WebSocket client disconnected"', async () => {
    const c = await openClient(daemon.port);
    c.ws.close(1000, 'bye');
    assert.equal((await c.closed).code, 1000);
    await endedWith(daemon, c.localPort, 'Client requested close');
    assert.equal(daemon.lines.filter((l) => l.text.includes(clientField(c.localPort))).length, 3, daemon.log());
  });

  test('a dropped TCP connection is a "Read error", then "WebSocket client disconnected"', async () => {
    const c = await rawConnect(daemon.port);
    await daemon.waitFor((t) => t.includes(`WebSocket client connected ${clientField(c.localPort)}`));
    c.socket.destroy();
    const { cause } = await endedWith(daemon, c.localPort, 'Read error');
    assert.match(cause.text, / WARN vyr_daemon: Read error client=127\.0\.0\.1:\d+ error=\S/);
    await assertEchoes(daemon.port);
  });
});
