'use strict';
// The browser bridge script: its requests against a stand-in for playwright-core's chromium that
// records every call (the sandbox choice, a failed goto, a failed fill), and the script run as the
// desktop runs it, with Debian's chromium and pages served here, for what reaches its stderr.
const test = require('node:test');
const assert = require('node:assert');
const http = require('node:http');
const net = require('node:net');
const path = require('node:path');
const readline = require('node:readline');
const { spawn } = require('node:child_process');

const script = path.join(__dirname, '..', '..', '..', 'connectors', 'playwright-sidecar', 'playwright-bridge.js');
const { Bridge, LIMITS, URL_REFUSED, escapeForLog, redactFillError } = require(script);

class TimeoutError extends Error {
  name = 'TimeoutError';
}

// A chromium whose browsers, contexts and pages record their calls in `calls` ("launch sandbox",
// "context 1 close", "page 1 goto u", ...). `launchFails(sandbox)` gives the error a launch throws;
// a goto to a URL in `gotoFails` throws that error ('hang': never settles); `fillError` is thrown
// by every fill.
function standIn({ launchFails = () => null, gotoFails = {}, fillError = null } = {}) {
  const calls = [];
  let contexts = 0;
  const browsers = [];
  const driver = {
    calls,
    browsers,
    async launch(options) {
      calls.push(`launch ${options.chromiumSandbox ? 'sandbox' : 'no-sandbox'}`);
      const error = launchFails(options.chromiumSandbox);
      if (error) throw error;
      const listeners = [];
      const browser = {
        connected: true,
        isConnected: () => browser.connected,
        on: (event, f) => event === 'disconnected' && listeners.push(f),
        disconnect() {
          browser.connected = false;
          listeners.forEach((f) => f());
        },
        async close() {
          calls.push('browser close');
        },
        async newContext() {
          const n = ++contexts;
          return {
            async close() {
              calls.push(`context ${n} close`);
            },
            async newPage() {
              let url = 'about:blank';
              return {
                setDefaultTimeout() {},
                on() {},
                isClosed: () => false,
                url: () => url,
                title: async () => `title ${n}`,
                async goto(to) {
                  calls.push(`page ${n} goto ${to}`);
                  const failure = gotoFails[to];
                  if (failure === 'hang') return new Promise(() => {});
                  if (failure) throw failure;
                  url = to;
                  return null;
                },
                async click(selector) {
                  calls.push(`page ${n} click ${selector}`);
                },
                async fill(selector) {
                  calls.push(`page ${n} fill ${selector}`);
                  if (fillError) throw fillError;
                },
                async evaluate() {
                  calls.push(`page ${n} evaluate`);
                  return 'body';
                },
                async screenshot() {
                  calls.push(`page ${n} screenshot`);
                  return Buffer.from('png');
                },
              };
            },
          };
        },
      };
      browsers.push(browser);
      return browser;
    },
  };
  return driver;
}

// A bridge on the stand-in, its stderr gathered in `err`.
function bridgeOn(driver, { euid = 1000, limits = LIMITS } = {}) {
  const err = [];
  const bridge = new Bridge({ driver, euid, write: (line) => err.push(line), limits });
  const send = (request) => bridge.answer(JSON.stringify(request));
  return { bridge, err, send };
}

test('stderr text is escaped as the desktop logger escapes it, one line per message', () => {
  const cases = [
    ['plain "quoted" \\ é 😀', 'plain "quoted" \\ é 😀'],
    ['a\nb\rc\td\0e', 'a\\nb\\rc\\td\\0e'],
    ['\x1b]0;title\x07\x1b[31m', '\\u{1b}]0;title\\u{7}\\u{1b}[31m'],
    ['\x01\x1f\x7f', '\\u{1}\\u{1f}\\u{7f}'],
    ['\x80\x85\x9f\xa0', '\\u{80}\\u{85}\\u{9f}\xa0'], // C1 controls; NBSP stays
    ['a\u2028b\u2029c', 'a\\u{2028}b\\u{2029}c'],
  ];
  for (const [text, escaped] of cases) assert.strictEqual(escapeForLog(text), escaped, JSON.stringify(text));
});

test("a fill's error loses its call-log lines and its text, raw and JSON-escaped", () => {
  const log = (value) => `page.fill: Error: Element is not an <input>\nCall log:\n  - waiting for locator('#p')\n    - fill("${value}")\n  - attempting fill action\n`;
  const cases = [
    // The text typed, what the answered error must not hold, the answer.
    ['hunter2', log('hunter2'), "page.fill: Error: Element is not an <input>\nCall log:\n  - waiting for locator('#p')\n  - attempting fill action\n"],
    ['pa"ss\\w\nrd', log('pa"ss\\w\nrd'), "page.fill: Error: Element is not an <input>\nCall log:\n  - waiting for locator('#p')\n  - attempting fill action\n"],
    ['pa"ss\\w\nrd', 'Error: near pa\\"ss\\\\w\\nrd', 'Error: near ********'],
    ['#p', "locator('#p') fill(\"#p\")", "locator('********') fill(\"********\")"],
    ['', log(''), "page.fill: Error: Element is not an <input>\nCall log:\n  - waiting for locator('#p')\n  - attempting fill action\n"],
  ];
  for (const [text, message, answer] of cases) assert.strictEqual(redactFillError(message, text), answer, JSON.stringify(text));
});

test('Chromium keeps its sandbox unless it runs as root or the sandboxed launch fails; said once', async () => {
  const noSandbox = new Error('browserType.launch: Target page, context or browser has been closed\nBrowser logs:\nChromium sandboxing failed!\n===');
  const cases = [
    { name: 'a user', euid: 1000, launches: ['launch sandbox'], err: [] },
    {
      name: 'root',
      euid: 0,
      launches: ['launch no-sandbox'],
      err: ['playwright-bridge: Chromium runs without its sandbox: the program runs as root\n'],
    },
    {
      name: 'no user namespaces',
      euid: 1000,
      fails: (sandbox) => (sandbox ? noSandbox : null),
      launches: ['launch sandbox', 'launch no-sandbox'],
      later: ['launch no-sandbox'],
      err: ['playwright-bridge: Chromium runs without its sandbox: the launch with the sandbox failed: Chromium sandboxing failed!\n'],
    },
    {
      name: 'a sandboxed launch that times out is a failed request, not a missing sandbox',
      euid: 1000,
      fails: (sandbox, n) => (n === 1 ? new TimeoutError('browserType.launch: Timeout 30000ms exceeded.') : null),
      launches: ['launch sandbox'],
      launchError: 'browserType.launch: Timeout 30000ms exceeded.',
      err: ['playwright-bridge: launch failed: browserType.launch: Timeout 30000ms exceeded.\n'],
    },
  ];
  for (const c of cases) {
    let n = 0;
    const driver = standIn({ launchFails: (sandbox) => c.fails?.(sandbox, ++n) ?? null });
    const { err, send } = bridgeOn(driver, { euid: c.euid });
    const first = await send({ command: 'launch' });
    assert.deepStrictEqual(first, c.launchError ? { success: false, error: c.launchError } : { success: true }, c.name);
    assert.deepStrictEqual(driver.calls, c.launches, c.name);
    // A browser that went away is launched again as the first one was, without a second word.
    driver.browsers.at(-1)?.disconnect();
    driver.calls.length = 0;
    assert.deepStrictEqual(await send({ command: 'launch' }), { success: true }, c.name);
    assert.deepStrictEqual(driver.calls, c.later ?? [c.euid === 0 ? 'launch no-sandbox' : 'launch sandbox'], c.name);
    assert.deepStrictEqual(err, c.err, c.name);
  }
});

test('a failed goto drops its page before answering, and the page commands after it answer its error', async () => {
  const refused = 'page.goto: net::ERR_CONNECTION_REFUSED at http://127.0.0.1:9/\nCall log:\n  - navigating to "http://127.0.0.1:9/"';
  const cases = [
    { url: 'http://127.0.0.1:9/', error: refused },
    { url: 'http://slow/', fails: new TimeoutError('page.goto: Timeout 30000ms exceeded.'), error: 'page.goto: Timeout 30000ms exceeded.' },
    { url: 'http://hang/', fails: 'hang', error: 'goto timed out after 300 ms' },
  ];
  const limits = { ...LIMITS, requestMs: 300 };
  for (const c of cases) {
    const driver = standIn({ gotoFails: { [c.url]: c.fails ?? new Error(refused) } });
    const { err, send } = bridgeOn(driver, { limits });
    await send({ command: 'launch' });
    driver.calls.length = 0;
    assert.deepStrictEqual(await send({ command: 'goto', url: c.url }), { success: false, error: c.error }, c.url);
    assert.deepStrictEqual(driver.calls, [`page 1 goto ${c.url}`, 'context 1 close'], c.url);
    for (const request of [
      { command: 'screenshot', fullPage: false },
      { command: 'evaluate', text: 'document.title' },
      { command: 'click', selector: '#b' },
      { command: 'fill', selector: '#q', text: 'x' },
    ]) {
      assert.deepStrictEqual(await send(request), { success: false, error: c.error }, `${c.url} ${request.command}`);
    }
    assert.deepStrictEqual(driver.calls, [`page 1 goto ${c.url}`, 'context 1 close'], `${c.url}: no page touched`);
    assert.deepStrictEqual(err, [`playwright-bridge: goto failed: ${escapeForLog(c.error)}\n`], c.url);

    // The next series has a new page and its own answers.
    assert.deepStrictEqual(await send({ command: 'launch' }), { success: true });
    assert.deepStrictEqual(await send({ command: 'goto', url: 'http://ok/' }), {
      success: true,
      title: 'title 2',
      url: 'http://ok/',
      bodyPreview: 'body',
    });
    assert.deepStrictEqual(await send({ command: 'screenshot', fullPage: false }), {
      success: true,
      screenshotBase64: Buffer.from('png').toString('base64'),
    });
  }
  // A refused URL is answered the same way, its page moved to about:blank.
  const driver = standIn();
  const { send } = bridgeOn(driver);
  await send({ command: 'launch' });
  assert.deepStrictEqual(await send({ command: 'goto', url: 'file:///etc/hostname' }), { success: false, error: URL_REFUSED });
  assert.deepStrictEqual(await send({ command: 'evaluate', text: '1' }), { success: false, error: URL_REFUSED });
  assert.deepStrictEqual(driver.calls.slice(1), ['page 1 goto about:blank']);
});

test('a failed fill is logged by name and answered without its text', async () => {
  const secret = 'S3cr"et\\pw';
  const error = new Error(`page.fill: Error: Element is not an <input>\nCall log:\n  - waiting for locator('#p')\n    - fill("${secret}")\n  - attempting fill action`);
  const driver = standIn({ fillError: error });
  const { err, send } = bridgeOn(driver);
  await send({ command: 'launch' });
  await send({ command: 'goto', url: 'http://ok/' });
  const reply = await send({ command: 'fill', selector: '#p', text: secret });
  assert.deepStrictEqual(reply, {
    success: false,
    error: "page.fill: Error: Element is not an <input>\nCall log:\n  - waiting for locator('#p')\n  - attempting fill action",
  });
  assert.deepStrictEqual(err, ['playwright-bridge: fill failed: Error\n']);
});

// --- The script as the desktop runs it, with Debian's chromium ---------------------------------

// Serves `pages` (path to HTML) on 127.0.0.1.
async function serve(pages) {
  const server = http.createServer((req, res) => {
    const page = pages[req.url];
    res.writeHead(page === undefined ? 404 : 200, { 'Content-Type': 'text/html; charset=utf-8' });
    res.end(page ?? 'not found');
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  return { server, url: (p) => `http://127.0.0.1:${server.address().port}${p}` };
}

// The script started as the desktop starts it: `exchange(request)` writes one line and resolves
// with the reply line parsed; `finish()` closes its input and resolves with its exit code and stderr.
function startBridge() {
  const child = spawn(process.execPath, [script], { stdio: ['pipe', 'pipe', 'pipe'] });
  let err = '';
  child.stderr.setEncoding('utf8');
  child.stderr.on('data', (chunk) => {
    err += chunk;
  });
  const exited = new Promise((resolve) => child.on('exit', (code) => resolve(code)));
  const lines = readline.createInterface({ input: child.stdout })[Symbol.asyncIterator]();
  return {
    async exchange(request) {
      child.stdin.write(JSON.stringify(request) + '\n');
      const { value, done } = await lines.next();
      assert.ok(!done, `the bridge ended: ${err}`);
      return JSON.parse(value);
    },
    async finish() {
      child.stdin.end();
      const code = await exited;
      return { code, err };
    },
  };
}

// The stderr lines, less the one about the sandbox (which a run as root writes).
function logLines(err) {
  assert.ok(err.endsWith('\n') || err === '', err);
  return err.split('\n').slice(0, -1).filter((line) => !line.startsWith('playwright-bridge: Chromium runs without its sandbox: '));
}

test('run as the desktop runs it: a hostile page forges no log line and a typed text reaches neither stderr nor the answer', { timeout: 240_000 }, async () => {
  const forged = 'x\\n2025-01-02T03:04:05.123456Z  INFO vyr_desktop: forged\\r\\u001b]0;owned\\u0007\\u0085\\u2028';
  const { server, url } = await serve({
    '/hostile': `<!doctype html><title>h</title><p id="p">text</p>
<script>document.querySelectorAll = () => { throw new Error('${forged}'); };</script>`,
  });
  const bridge = startBridge();
  let end;
  try {
    const secret = 'pa"ss\\wörd\n2';
    assert.deepStrictEqual(await bridge.exchange({ command: 'launch' }), { success: true });
    const nav = await bridge.exchange({ command: 'goto', url: url('/hostile') });
    assert.strictEqual(nav.success, true, nav.error);
    // The page's thrown text reaches the answer as it is and the log escaped.
    const evaluated = await bridge.exchange({ command: 'evaluate', text: "Array.from(document.querySelectorAll('p')).length" });
    assert.strictEqual(evaluated.success, false);
    assert.ok(evaluated.error.includes('forged\r\x1b]0;owned\x07'), evaluated.error);
    // Not an input: Playwright's call log would carry the text.
    const filled = await bridge.exchange({ command: 'fill', selector: '#p', text: secret });
    assert.strictEqual(filled.success, false);
    assert.ok(filled.error.startsWith('page.fill: Error: '), filled.error);
    for (const form of [secret, JSON.stringify(secret).slice(1, -1), '- fill(']) {
      assert.ok(!filled.error.includes(form), filled.error);
    }
  } finally {
    end = await bridge.finish();
    server.close();
  }
  const { code, err } = end;
  assert.strictEqual(code, 0, err);
  const lines = logLines(err);
  assert.strictEqual(lines.length, 2, err);
  assert.ok(lines[0].startsWith('playwright-bridge: evaluate failed: page.evaluate: Error: x\\n2025-01-02T03:04:05.123456Z  INFO vyr_desktop: forged\\r\\u{1b}]0;owned\\u{7}\\u{85}\\u{2028}'), lines[0]);
  assert.strictEqual(lines[1], 'playwright-bridge: fill failed: Error');
  for (const line of lines) assert.ok(!/[\x00-\x1f\x7f-\x9f\u2028\u2029]/.test(line), line);
  assert.ok(!err.includes('pa"ss') && !err.includes('ss\\\\w'), err);
});

test('run as the desktop runs it: after a page that does not load, the series answers its error and the next navigations load', { timeout: 240_000 }, async () => {
  const { server, url } = await serve({ '/ok': '<!doctype html><title>ok</title><p>fine</p>' });
  // A port that refuses connections: one that was free a moment ago.
  const closed = net.createServer();
  await new Promise((resolve) => closed.listen(0, '127.0.0.1', resolve));
  const closedUrl = `http://127.0.0.1:${closed.address().port}/`;
  await new Promise((resolve) => closed.close(resolve));
  const bridge = startBridge();
  let end;
  try {
    for (const last of [{ command: 'screenshot', fullPage: false }, { command: 'evaluate', text: 'document.body.innerText' }]) {
      assert.deepStrictEqual(await bridge.exchange({ command: 'launch' }), { success: true });
      const nav = await bridge.exchange({ command: 'goto', url: closedUrl });
      assert.strictEqual(nav.success, false);
      assert.ok(nav.error.startsWith('page.goto: net::ERR_CONNECTION_REFUSED'), nav.error);
      assert.deepStrictEqual(await bridge.exchange(last), nav, last.command);
    }
    // Sent at once after the failure: every one loads.
    for (let i = 0; i < 4; ++i) {
      assert.deepStrictEqual(await bridge.exchange({ command: 'launch' }), { success: true });
      const nav = await bridge.exchange({ command: 'goto', url: url('/ok') });
      assert.deepStrictEqual(nav, { success: true, title: 'ok', url: url('/ok'), bodyPreview: 'fine' }, `navigation ${i}`);
    }
  } finally {
    end = await bridge.finish();
    server.close();
  }
  assert.strictEqual(end.code, 0, end.err);
});
