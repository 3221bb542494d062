// The daemon left running for 36 s: one tick of each periodic task at its time, and the keep-alive
// Ping for a silent client, which never answers and is still served.
import assert from 'node:assert/strict';
import { test } from 'node:test';
import { Daemon, frame, rawConnect, sleep } from './harness.mjs';

test('36 s: update tick at ~10 s, telemetry tick at ~30 s, one empty Ping at ~30 s of silence', { timeout: 90000 }, async () => {
  const d = await Daemon.start();
  try {
    const startedAt = d.lines[0].at;
    const silent = await rawConnect(d.port);
    const connectedAt = Date.now();
    const ping = Buffer.from([0x89, 0x00]);
    await silent.waitBytes(2, 40000).catch((err) => {
      // Whether the daemon still ran, and what it logged, tell a late Ping from a daemon that ended.
      throw new Error(`${err.message}; the daemon ${d.exit ? `exited ${JSON.stringify(d.exit)}` : 'runs'}\n${d.log()}`);
    });
    const pingAt = Date.now();
    assert.deepEqual(silent.received(), ping, 'an empty Ping and nothing else');
    assert.ok(Math.abs(pingAt - connectedAt - 30000) < 1500, `Ping after ${pingAt - connectedAt} ms`);

    await sleep(36000 - (Date.now() - startedAt));
    assert.deepEqual(silent.received(), ping, 'one Ping only: the sent Ping starts the next 30 s');
    silent.socket.write(frame(0x1, 'still here'));
    const echo = Buffer.concat([Buffer.from([0x81, 16]), Buffer.from('echo: still here')]);
    assert.deepEqual((await silent.waitBytes(2 + echo.length, 5000)).subarray(2), echo);

    const ticks = (text) => d.linesWith(text).map((l) => l.at - startedAt);
    const updates = ticks('INFO vyr_daemon: Checking for updates...');
    const syncs = ticks('INFO vyr_daemon: Syncing telemetry...');
    assert.equal(updates.length, 1, d.log());
    assert.equal(syncs.length, 1, d.log());
    assert.ok(Math.abs(updates[0] - 10000) < 1500, `update tick at ${updates[0]} ms`);
    assert.ok(Math.abs(syncs[0] - 30000) < 1500, `telemetry tick at ${syncs[0]} ms`);

    const exit = await d.stop('SIGINT');
    assert.deepEqual([exit.code, exit.signal], [0, null], d.log());
  } finally {
    await d.kill();
  }
});
