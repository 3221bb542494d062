// Size limits: 16 MiB per frame, 64 MiB per message. Beyond either, "Read error" ends that one
// connection; up to them, the message is echoed whole.
import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';
import { Daemon, assertEchoes, endedWith, openClient } from './harness.mjs';

const MiB = 1024 * 1024;
let daemon;
before(async () => { daemon = await Daemon.start(); });
after(async () => { await daemon?.kill(); });

// Sends `total` bytes of text in frames of at most `frameSize`.
function sendFragmented(ws, total, frameSize) {
  const data = Buffer.alloc(total, 0x61);
  for (let at = 0; at < total; at += frameSize) {
    const end = Math.min(total, at + frameSize);
    ws.send(data.subarray(at, end), { binary: false, fin: end === total });
  }
}

const tooBig = [
  ['one frame of 16 MiB + 1', 16 * MiB + 1, 16 * MiB + 1],
  ['64 MiB + 1 in frames of at most 16 MiB', 64 * MiB + 1, 16 * MiB],
];
for (const [name, total, frameSize] of tooBig) {
  test(`${name}: "Read error", then the next client is served`, async () => {
    const c = await openClient(daemon.port);
    c.ws.on('error', () => {});
    sendFragmented(c.ws, total, frameSize);
    await c.closed;
    await endedWith(daemon, c.localPort, 'Read error');
    await assertEchoes(daemon.port);
  });
}

const fits = [
  ['20 MiB in two frames', 20 * MiB, 10 * MiB],
  ['exactly 64 MiB in frames of 16 MiB', 64 * MiB, 16 * MiB],
];
for (const [name, total, frameSize] of fits) {
  test(`${name}: echoed whole`, async () => {
    const c = await openClient(daemon.port, { maxPayload: 128 * MiB });
    sendFragmented(c.ws, total, frameSize);
    const m = await c.next(120000);
    assert.equal(m.binary, false);
    assert.equal(m.data.length, 6 + total);
    assert.ok(m.data.startsWith('echo: aaa'));
    assert.equal(m.data.indexOf('b'), -1);
    assert.ok(/^echo: a+$/.test(m.data));
    c.ws.close();
    await c.closed;
  });
}
