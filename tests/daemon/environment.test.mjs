// How the daemon's surroundings change what it does: NO_COLOR, PATH, the configuration folder,
// a closed standard output, running out of file descriptors.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import net from 'node:net';
import path from 'node:path';
import { describe, test } from 'node:test';
import { Daemon, assertEchoes, sleep, tempDir } from './harness.mjs';

const ESC = '\x1b';

describe('NO_COLOR', { concurrency: true }, () => {
  const cases = [
    ['unset', { NO_COLOR: undefined }, true],
    ['empty', { NO_COLOR: '' }, true],
    ['"1"', { NO_COLOR: '1' }, false],
  ];
  for (const [name, env, colour] of cases) {
    test(`${name}: ${colour ? 'colour' : 'no escape sequences'}`, async () => {
      const d = await Daemon.start({ env });
      try {
        assert.equal(d.lines.some((l) => l.text.includes(ESC)), colour);
        if (colour) {
          assert.ok(d.lines[0].text.includes(`${ESC}[32m INFO${ESC}[0m ${ESC}[2mvyr_daemon${ESC}[0m${ESC}[2m:${ESC}[0m VYR Daemon v3.0.0 starting ${ESC}[3mversion${ESC}[0m${ESC}[2m=${ESC}[0m"3.0.0"`), d.lines[0].text);
        }
      } finally {
        await d.kill();
      }
    });
  }

  test('not valid UTF-8 (the byte FF): colour', async () => {
    // Node passes environment values as UTF-8; a shell puts the raw byte in.
    const d = await Daemon.start({
      env: { NO_COLOR: undefined },
      command: '/bin/sh',
      args: ['-c', 'NO_COLOR="$(printf \'\\377\')"; export NO_COLOR; exec "$0"'],
    });
    try {
      assert.ok(d.lines.some((l) => l.text.includes(ESC)));
    } finally {
      await d.kill();
    }
  });
});

describe('runtime check', { concurrency: true }, () => {
  const cases = [
    ['no node, python3 or python on PATH', [], 'node=false python=false'],
    ['only python on PATH', ['python'], 'node=false python=true'],
    ['only python3 and node on PATH', ['python3', 'node'], 'node=true python=true'],
  ];
  for (const [name, programs, fields] of cases) {
    test(`${name}: ${fields}`, async () => {
      const bin = tempDir();
      for (const p of programs) fs.writeFileSync(path.join(bin, p), '#!/bin/sh\nexit 0\n', { mode: 0o755 });
      fs.mkdirSync(path.join(bin, 'node.d'));
      const d = await Daemon.start({ env: { PATH: bin } });
      try {
        assert.ok(d.lines[1].text.endsWith(`INFO vyr_daemon: Runtime check ${fields}`), d.log());
      } finally {
        await d.kill();
        fs.rmSync(bin, { recursive: true, force: true });
      }
    });
  }
});

describe('port file', { concurrency: true }, () => {
  test('VYR is a file: WARN with path and error, and the daemon serves on', async () => {
    const config = tempDir();
    fs.writeFileSync(path.join(config, 'VYR'), 'in the way');
    const d = await Daemon.start({ env: { XDG_CONFIG_HOME: config } });
    try {
      const warn = d.linesWith('Failed to write daemon port file');
      assert.equal(warn.length, 1);
      assert.ok(warn[0].text.endsWith(
        ` WARN vyr_daemon: Failed to write daemon port file path=${config}/VYR/daemon-port.txt error=Not a directory`),
        warn[0].text);
      await assertEchoes(d.port);
    } finally {
      await d.kill();
      fs.rmSync(config, { recursive: true, force: true });
    }
  });

  // A link planted at the port file's name: the daemon replaces the link, never writes through it.
  const plantedLinks = [
    ['to a file outside', true],
    ['to a missing file outside', false],
  ];
  for (const [name, targetExists] of plantedLinks) {
    test(`a link ${name}: replaced by the port file, the outside left as it was`, async () => {
      const config = tempDir();
      const outside = tempDir();
      const target = path.join(outside, 'kept.txt');
      if (targetExists) fs.writeFileSync(target, 'kept as it was');
      const folder = path.join(config, 'VYR');
      const portFile = path.join(folder, 'daemon-port.txt');
      fs.mkdirSync(folder);
      fs.symlinkSync(target, portFile);
      const d = await Daemon.start({ env: { XDG_CONFIG_HOME: config } });
      try {
        assert.deepEqual(fs.readdirSync(outside), targetExists ? ['kept.txt'] : []);
        if (targetExists) assert.equal(fs.readFileSync(target, 'latin1'), 'kept as it was');
        const st = fs.lstatSync(portFile);
        assert.ok(st.isFile());
        assert.equal(st.mode & 0o777, 0o666 & ~process.umask());
        assert.equal(fs.readFileSync(portFile, 'latin1'), String(d.port));
        assert.deepEqual(fs.readdirSync(folder), ['daemon-port.txt']);
        assert.deepEqual(d.linesWith('port file'), []);
      } finally {
        await d.kill();
        fs.rmSync(config, { recursive: true, force: true });
        fs.rmSync(outside, { recursive: true, force: true });
      }
    });
  }

  test('neither XDG_CONFIG_HOME nor HOME: no file anywhere, no line, serves on', async () => {
    const cwd = tempDir();
    const d = await Daemon.start({ xdg: false, cwd, env: { XDG_CONFIG_HOME: undefined, HOME: undefined } });
    try {
      await assertEchoes(d.port);
      assert.deepEqual(fs.readdirSync(cwd), []);
      assert.deepEqual(d.linesWith('port file'), []);
    } finally {
      await d.kill();
      fs.rmSync(cwd, { recursive: true, force: true });
    }
  });

  test('XDG_CONFIG_HOME relative: HOME/.config is used', async () => {
    const home = tempDir();
    const d = await Daemon.start({ xdg: false, env: { XDG_CONFIG_HOME: 'relative/dir', HOME: home } });
    try {
      assert.equal(fs.readFileSync(path.join(home, '.config', 'VYR', 'daemon-port.txt'), 'latin1'), String(d.port));
    } finally {
      await d.kill();
      fs.rmSync(home, { recursive: true, force: true });
    }
  });
});

test('standard output closed after "Daemon ready": still serves, still stops cleanly', async () => {
  const d = await Daemon.start();
  try {
    d.child.stdout.destroy();
    await sleep(100);
    await assertEchoes(d.port);
    await assertEchoes(d.port);
    const exit = await d.stop('SIGTERM');
    assert.deepEqual([exit.code, exit.signal], [0, null], d.stderr);
  } finally {
    await d.kill();
  }
});

test('out of file descriptors: "Accept error" about ten times a second, not a flood; serves again after', async () => {
  // A low descriptor limit; each held connection takes one more from the daemon.
  const d = await Daemon.start({ command: '/bin/sh', args: ['-c', 'ulimit -n 64 && exec "$0"'] });
  try {
    const held = await Promise.all(Array.from({ length: 80 }, () => new Promise((resolve) => {
      const s = net.connect({ host: '127.0.0.1', port: d.port }, () => resolve(s));
      s.on('error', () => resolve(s));
    })));
    await d.waitFor(/ERROR vyr_daemon: Accept error error=Too many open files$/);
    const from = d.linesWith('Accept error').length;
    await sleep(1000);
    const perSecond = d.linesWith('Accept error').length - from;
    assert.ok(perSecond >= 3 && perSecond <= 15, `${perSecond} lines in a second`);
    for (const s of held) s.destroy();
    await sleep(300);
    await assertEchoes(d.port);
    const exit = await d.stop('SIGTERM');
    assert.deepEqual([exit.code, exit.signal], [0, null], d.stderr);
  } finally {
    await d.kill();
  }
});
