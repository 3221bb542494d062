// Frames that break the protocol end that one connection with "Read error", never the daemon.
// Sent with a raw socket: `ws` will not send them. The raw client reads to the end, then closes.
import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';
import { Daemon, assertEchoes, endedWith, frame, rawConnect } from './harness.mjs';

let daemon;
before(async () => { daemon = await Daemon.start(); });
after(async () => { await daemon?.kill(); });

const cases = [
  ['an unmasked frame', frame(0x1, 'hi', { mask: false })],
  ['RSV1 without an agreed extension', frame(0x1, 'hi', { rsv: 4 })],
  ['the reserved opcode 3', frame(0x3, 'hi')],
  ['text that is not UTF-8', frame(0x1, Buffer.from([0x68, 0xc3, 0x28]))],
  ['a ping of 200 bytes', frame(0x9, Buffer.alloc(200, 0x61))],
  ['a header announcing 64 MiB + 1', frame(0x1, Buffer.alloc(0), { length: 64 * 1024 * 1024 + 1 })],
  ['a continuation with no message begun', frame(0x0, 'hi')],
  ['a fragmented ping', frame(0x9, 'p', { fin: false })],
];

for (const [name, bytes] of cases) {
  test(`${name}: "Read error", the connection ends, the next client is served`, async () => {
    const c = await rawConnect(daemon.port);
    assert.equal(c.status, 101);
    c.socket.write(bytes);
    await c.ended;
    const { cause } = await endedWith(daemon, c.localPort, 'Read error');
    assert.match(cause.text, / WARN vyr_daemon: Read error client=127\.0\.0\.1:\d+ error=\S/);
    await assertEchoes(daemon.port);
  });
}

test('frames split across many small writes are still parsed right', async () => {
  const c = await rawConnect(daemon.port);
  const bytes = Buffer.concat([frame(0x1, 'one'), frame(0x9, 'p'), frame(0x1, Buffer.alloc(300, 0x62))]);
  for (const b of bytes) {
    c.socket.write(Buffer.from([b]));
  }
  const expected = Buffer.concat([
    Buffer.from([0x81, 9]), Buffer.from('echo: one'),
    Buffer.from([0x8a, 1]), Buffer.from('p'),
    Buffer.from([0x81, 126, 306 >> 8, 306 & 0xff]), Buffer.from('echo: '), Buffer.alloc(300, 0x62),
  ]);
  assert.deepEqual((await c.waitBytes(expected.length)).subarray(0, expected.length), expected);
  c.socket.write(frame(0x8));
  await c.ended;
});
