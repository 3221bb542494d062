// Web pages in a real browser (Debian's chromium, headless) open a WebSocket to the daemon: the
// loopback's own page is served; a page of another site, and a sandboxed frame (Origin "null"),
// are refused at the handshake. The other site's name is mapped to 127.0.0.1 inside the browser.
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import http from 'node:http';
import path from 'node:path';
import { test } from 'node:test';
import { Daemon, tempDir } from './harness.mjs';

const CHROMIUM = '/usr/bin/chromium';
const OTHER_SITE = 'evil.example';

// Each page opens one WebSocket to the daemon, sends a text, and posts its first outcome (the
// echo, or the close code) with its own origin to /result.
function pageHtml(daemonPort, frames) {
  return `<!doctype html><meta charset="utf-8"><script>
let reported = false;
const report = (outcome) => {
  if (reported) return;
  reported = true;
  fetch('/result', { method: 'POST', mode: 'no-cors', body: self.origin + ' ' + outcome });
};
const ws = new WebSocket('ws://127.0.0.1:${daemonPort}/');
ws.onopen = () => ws.send('from the page');
ws.onmessage = (e) => report('message ' + e.data);
ws.onclose = (e) => report('closed ' + e.code);
</script>${frames}`;
}

// A local page server: "/" is the top page with both frames, "/frame" a page alone. Resolves with
// { port, results, close() }; results collects the posted outcomes.
function startPageServer(daemonPort) {
  const results = [];
  const server = http.createServer((req, res) => {
    if (req.method === 'POST' && req.url === '/result') {
      let body = '';
      req.setEncoding('utf8');
      req.on('data', (chunk) => { body += chunk; });
      req.on('end', () => { results.push(body); res.end(); });
      return;
    }
    const { port } = server.address();
    const frames = req.url === '/'
      ? `<iframe src="http://${OTHER_SITE}:${port}/frame"></iframe><iframe sandbox="allow-scripts" src="/frame"></iframe>`
      : '';
    res.setHeader('Content-Type', 'text/html; charset=utf-8');
    res.end(pageHtml(daemonPort, frames));
  });
  return new Promise((resolve) => {
    server.listen(0, '127.0.0.1', () => resolve({
      port: server.address().port,
      results,
      close: () => new Promise((done) => { server.closeAllConnections(); server.close(done); }),
    }));
  });
}

// Headless chromium on `url` with a profile of its own, in a process group of its own. stop() ends
// it, waits for it, ends anything of its group still left, and removes the profile.
function startChromium(url) {
  const profile = tempDir();
  const child = spawn(CHROMIUM, [
    '--headless', '--no-sandbox', '--disable-gpu', '--disable-background-networking', '--disable-component-update',
    '--disable-sync', '--no-first-run', '--disable-features=HttpsUpgrades', `--user-data-dir=${profile}`,
    `--host-resolver-rules=MAP ${OTHER_SITE} 127.0.0.1`, url,
  ], { detached: true, stdio: ['ignore', 'ignore', 'pipe'] });
  let stderr = '';
  child.stderr.on('data', (chunk) => { stderr += chunk; });
  const exited = new Promise((resolve) => child.on('close', resolve));
  return {
    stderr: () => stderr,
    async stop() {
      child.kill('SIGTERM');
      await exited;
      try { process.kill(-child.pid, 'SIGKILL'); } catch { /* the group is gone already */ }
      fs.rmSync(profile, { recursive: true, force: true });
    },
  };
}

// Resolves once `check` holds; rejects after `ms`.
async function until(check, what, ms) {
  const end = Date.now() + ms;
  while (!check()) {
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
    await new Promise((r) => setTimeout(r, 50));
  }
}

test('the loopback page gets its echo; another site and a sandboxed frame get no connection', { timeout: 120000 }, async () => {
  const daemon = await Daemon.start();
  const pages = await startPageServer(daemon.port);
  const browser = startChromium(`http://localhost:${pages.port}/`);
  try {
    await until(() => pages.results.length === 3, 'three pages to report', 90000).catch((err) => {
      throw new Error(`${err.message}: ${JSON.stringify(pages.results)}\n${browser.stderr()}`);
    });
    assert.deepEqual([...pages.results].sort(), [
      `http://${OTHER_SITE}:${pages.port} closed 1006`,
      `http://localhost:${pages.port} message echo: from the page`,
      'null closed 1006',
    ]);
    await daemon.waitFor((t) => daemon.linesWith('error=origin not allowed').length === 2);
    assert.equal(daemon.linesWith('WebSocket handshake failed').length, 2, daemon.log());
    assert.equal(daemon.linesWith('WebSocket client connected').length, 1, daemon.log());
  } finally {
    await browser.stop();
    await pages.close();
    await daemon.kill();
  }
});
