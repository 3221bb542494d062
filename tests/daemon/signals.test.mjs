// Start-up and stopping: the port file, the stop signals and their lines, exit status 0 in time.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import { describe, test } from 'node:test';
import { Daemon, openClient, sleep } from './harness.mjs';

const T = 'vyr_daemon::windows_signal';

test('the port file holds the port and nothing else; the last daemon started wins; it stays after a stop', async () => {
  const first = await Daemon.start();
  try {
    const written = fs.readFileSync(first.portFile, 'latin1');
    assert.match(written, /^[1-9][0-9]{0,4}$/);
    assert.equal(Number(written), first.port);
    const second = await Daemon.start({ env: { XDG_CONFIG_HOME: first.config } });
    try {
      assert.notEqual(second.port, first.port);
      assert.equal(fs.readFileSync(first.portFile, 'latin1'), String(second.port));
      const client = await openClient(Number(fs.readFileSync(first.portFile, 'latin1')));
      client.ws.close();
      await client.closed;
    } finally {
      await second.stop();
      await second.kill();
    }
    assert.equal(fs.readFileSync(first.portFile, 'latin1'), String(second.port));
  } finally {
    await first.kill();
  }
});

test('start-up lines, in order, with their fields', async () => {
  const d = await Daemon.start();
  try {
    await d.waitFor(/WebSocket acceptor started/);
    const texts = d.lines.map((l) => l.text.replace(/^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z /, ''));
    assert.equal(texts[0], ' INFO vyr_daemon: VYR Daemon v3.0.0 starting version="3.0.0" platform=linux arch=x86_64');
    assert.match(texts[1], /^ INFO vyr_daemon: Runtime check node=(true|false) python=(true|false)$/);
    assert.match(texts[2], /^ INFO vyr_daemon: WebSocket IPC server listening port=\d+$/);
    // The acceptor runs on a thread of its own: its line may come on either side of "Daemon ready".
    assert.deepEqual(texts.slice(3).sort(), [
      ' INFO vyr_daemon: Daemon ready. Waiting for shutdown signal...',
      ' INFO vyr_daemon: WebSocket acceptor started',
    ]);
  } finally {
    await d.kill();
  }
});

// A stop takes about half a second: the main body sees the cleared flag within 500 ms and cancels
// its tasks. The bound leaves room for the stalls of a loaded machine (seconds); a stop that waited
// for the periodic tasks' first delays (10 s and 30 s) still takes longer, and such tasks would
// write their stop lines, which cancelled ones never do.
const STOP_BOUND_MS = 8000;

function assertPromptStop(d, exit) {
  assert.ok(exit.stoppedMs !== null && exit.stoppedMs < STOP_BOUND_MS, `stopped after ${exit.stoppedMs} ms`);
  // The exit itself follows within seconds, the sanitizers' work at exit included.
  assert.ok(exit.afterMs < STOP_BOUND_MS + 10000, `exited after ${exit.afterMs} ms`);
  assert.deepEqual(d.linesWith('Update polling stopped'), [], 'the poller was cancelled');
  assert.deepEqual(d.linesWith('Telemetry sync stopped'), [], 'the sync was cancelled');
}

describe('stop signals', { concurrency: true }, () => {
  const cases = [
    ['SIGINT', 'Console control event 0 received, shutting down'],
    ['SIGQUIT', 'Console control event 1 received, shutting down'],
    ['SIGHUP', 'Console control event 2 received, shutting down'],
    ['SIGTERM', 'Termination signal received, shutting down'],
  ];
  for (const [signal, line] of cases) {
    test(`${signal}: "${line}", an orderly prompt stop, exit 0, the port file kept`, async () => {
      const d = await Daemon.start();
      try {
        const exit = await d.stop(signal);
        assert.deepEqual([exit.code, exit.signal], [0, null], d.log());
        assertPromptStop(d, exit);
        const texts = d.lines.map((l) => l.text);
        const at = (s) => texts.findIndex((t) => t.endsWith(s));
        assert.ok(texts.some((t) => t.endsWith(` INFO ${T}: ${line}`)), d.log());
        assert.ok(at(`INFO ${T}: ${line}`) < at('INFO vyr_daemon: Shutting down gracefully...'));
        assert.ok(at('Shutting down gracefully...') < at('INFO vyr_daemon: VYR Daemon stopped'));
        assert.ok(texts.at(-1).endsWith('VYR Daemon stopped'), d.log());
        assert.equal(d.stderr, '');
        assert.equal(fs.readFileSync(d.portFile, 'latin1'), String(d.port));
      } finally {
        await d.kill();
      }
    });
  }

  test('two SIGINTs 50 ms apart: still exit 0', async () => {
    const d = await Daemon.start();
    try {
      d.child.kill('SIGINT');
      await sleep(50);
      const exit = await d.stop('SIGINT');
      assert.deepEqual([exit.code, exit.signal], [0, null], d.log());
      // Two signals of one kind that are both pending before the handler runs merge into one.
      const seen = d.linesWith('Console control event 0 received').length;
      assert.ok(seen === 1 || seen === 2, d.log());
    } finally {
      await d.kill();
    }
  });

  test('SIGINT every 5 ms until it has exited: a late one never kills it', async () => {
    const d = await Daemon.start();
    try {
      const timer = setInterval(() => { if (!d.exit) d.child.kill('SIGINT'); }, 5);
      const exit = await d.exited;
      clearInterval(timer);
      assert.deepEqual([exit.code, exit.signal], [0, null], d.log());
      // Signals that land after the stop line may still log their own line; the stop line is there.
      assert.ok(d.lines.some((l) => l.text.endsWith('VYR Daemon stopped')), d.log());
    } finally {
      await d.kill();
    }
  });

  test('stopped 2 s after ready with a client open: a prompt stop, exit 0, no tick line', async () => {
    const d = await Daemon.start();
    try {
      const client = await openClient(d.port);
      client.ws.on('error', () => {});
      await sleep(2000);
      const exit = await d.stop('SIGINT');
      assert.deepEqual([exit.code, exit.signal], [0, null], d.log());
      assertPromptStop(d, exit);
      assert.deepEqual(d.linesWith('Checking for updates...'), []);
      assert.deepEqual(d.linesWith('Syncing telemetry...'), []);
      await client.closed;
    } finally {
      await d.kill();
    }
  });
});
