'use strict';
// The browser bridge of the desktop program. It drives Debian's chromium, headless, through
// playwright-core and speaks a line protocol on its standard streams:
//
//   stdin:  one JSON request per line, {"command":"goto","url":"https://example.org/"}
//   stdout: exactly one JSON reply line per request line, in order, and nothing else:
//           {"success":true,"title":"...","url":"...","bodyPreview":"..."}
//           {"success":false,"error":"..."}
//
// Commands: launch, goto {url}, click {selector}, fill {selector, text}, evaluate {text},
// screenshot {fullPage}. Only http, https and about:blank are opened. Every request is bounded in
// time; after a time-out the page is replaced, so a wedged renderer cannot poison the next request.
// A goto that fails (a refused URL, a page that does not load) is answered by the page commands
// after it too, until the next launch or goto, and its page is dropped before the goto is answered.
//
// Chromium keeps its sandbox, unless the bridge runs as root or the sandboxed launch fails; then
// it runs without and stderr says so once. Diagnostics go to stderr, one line each, with control
// characters and line separators escaped, and never carry a fill's text (a password, maybe): its
// error is logged by name only and answered without its call-log lines and with the text masked.
// The end of stdin closes the browser and ends the process.

const readline = require('node:readline');

const CHROMIUM_PATH = '/usr/bin/chromium';
const CHROMIUM_ARGS = [
  '--headless',
  '--disable-gpu',
  '--disable-background-networking',
  '--disable-component-update',
  '--disable-sync',
  '--no-first-run',
];
const LIMITS = {
  actionMs: 30_000, // the browser's launch, a navigation, a click, a fill, a screenshot
  requestMs: 35_000, // each request, start to reply (page scripts have no bound of their own)
  closeMs: 3_000, // closing a page, a context or the browser
};
const PREVIEW_SCRIPT = "document.body?.innerText?.slice(0, 5000) ?? ''";
const URL_REFUSED = 'URL not allowed: only http, https and about:blank can be opened';
const MASK = '********';

class RequestTimeout extends Error {}

// Resolves as promise does, or rejects with RequestTimeout once ms have passed.
function bounded(promise, ms, what) {
  let timer;
  const timeout = new Promise((_, reject) => {
    timer = setTimeout(() => reject(new RequestTimeout(`${what} timed out after ${ms} ms`)), ms);
  });
  return Promise.race([promise, timeout]).finally(() => clearTimeout(timer));
}

// Awaits a closing step within ms, ignoring its failure.
async function quietly(promise, ms) {
  try {
    await bounded(promise, ms, 'close');
  } catch {
    // The process is going, or the object already is.
  }
}

const isTimeout = (error) => error instanceof RequestTimeout || error?.name === 'TimeoutError';

// The text for one stderr line, escaped as the desktop's logger escapes outside text: C0 controls,
// DEL, C1 controls, U+2028 and U+2029 become \n \r \t \0 or \u{hex}; nothing else changes.
function escapeForLog(message) {
  const named = { '\n': '\\n', '\r': '\\r', '\t': '\\t', '\0': '\\0' };
  return message.replace(/[\x00-\x1f\x7f-\x9f\u2028\u2029]/g, (c) => named[c] ?? `\\u{${c.codePointAt(0).toString(16)}}`);
}

// One diagnostic line for stderr.
const logLine = (message) => `playwright-bridge: ${escapeForLog(message)}\n`;

// An error's message as plain text: playwright-core colours its call logs.
function plainMessage(error) {
  return String(error?.message ?? error).replace(/\x1b\[[0-9;]*m/g, '');
}

// A fill's error message without its text: the text, as typed and JSON-escaped, masked, and every
// call-log line that begins "- fill(" dropped.
function redactFillError(message, text) {
  let out = message;
  if (text !== '') {
    for (const form of [JSON.stringify(text).slice(1, -1), text]) out = out.split(form).join(MASK);
  }
  return out
    .split('\n')
    .filter((line) => !line.trimStart().startsWith('- fill('))
    .join('\n');
}

function allowedUrl(text) {
  if (text === 'about:blank') return text;
  let parsed;
  try {
    parsed = new URL(text);
  } catch {
    return null;
  }
  return parsed.protocol === 'http:' || parsed.protocol === 'https:' ? parsed.href : null;
}

// Strings as they travel in a reply: a lone surrogate (a preview cut inside an emoji) would be
// written as an escape that the desktop's reader refuses.
function wellFormed(value) {
  return typeof value === 'string' ? value.toWellFormed() : value;
}

// The first line of a failed launch that says what went wrong.
function launchFailure(error) {
  const lines = plainMessage(error).split('\n');
  return lines.find((line) => line.includes('sandboxing failed')) ?? lines[0];
}

// One bridge: the browser, its one context and its one page, and the requests' handlers.
//   driver: playwright-core's chromium (or a stand-in with its launch());
//   euid:   the user the bridge runs as (0: root, where Chromium's sandbox cannot run);
//   write:  where diagnostic lines go (stderr);
//   limits: the time bounds (LIMITS).
class Bridge {
  constructor({ driver, euid = process.geteuid(), write = (line) => process.stderr.write(line), limits = LIMITS }) {
    this.driver = driver;
    this.euid = euid;
    this.write = write;
    this.limits = limits;
    this.browser = null;
    this.context = null;
    this.page = null;
    this.pageBroken = false; // crashed or timed out: replaced before the next use
    this.gotoFailure = null; // a failed goto's error, answered by the page commands until launch or goto
    this.unsandboxed = null; // why Chromium runs without its sandbox, once that is known
  }

  // Writes one diagnostic line.
  say(message) {
    this.write(logLine(message));
  }

  // Launches Chromium with its sandbox where it can run, else without it (said once).
  async launchBrowser() {
    const options = (sandbox) => ({
      executablePath: CHROMIUM_PATH,
      headless: true,
      args: CHROMIUM_ARGS,
      timeout: this.limits.actionMs,
      chromiumSandbox: sandbox,
    });
    if (this.unsandboxed === null) {
      if (this.euid === 0) {
        this.unsandboxed = 'the program runs as root';
      } else {
        try {
          return await this.driver.launch(options(true));
        } catch (error) {
          if (isTimeout(error)) throw error; // a slow machine, not a missing sandbox
          this.unsandboxed = `the launch with the sandbox failed: ${launchFailure(error)}`;
        }
      }
      this.say(`Chromium runs without its sandbox: ${this.unsandboxed}`);
    }
    return this.driver.launch(options(false));
  }

  async dropPage() {
    const old = this.context;
    this.context = null;
    this.page = null;
    this.pageBroken = false;
    if (old) await quietly(old.close(), this.limits.closeMs);
  }

  // The browser, its one context and its one page, each made afresh when missing, closed or broken.
  async ready() {
    if (!this.browser || !this.browser.isConnected()) {
      this.context = null;
      this.page = null;
      const launched = await this.launchBrowser();
      launched.on('disconnected', () => {
        if (this.browser === launched) {
          this.browser = null;
          this.context = null;
          this.page = null;
        }
      });
      this.browser = launched;
    }
    if (this.page && (this.pageBroken || this.page.isClosed())) await this.dropPage();
    if (!this.page) {
      this.context = await this.browser.newContext();
      const fresh = await this.context.newPage();
      fresh.setDefaultTimeout(this.limits.actionMs);
      fresh.on('crash', () => {
        if (this.page === fresh) this.pageBroken = true;
      });
      this.page = fresh;
    }
    return this.page;
  }

  // The page for a page command, or the failed goto's reply that answers it instead.
  async pageOrFailure() {
    if (this.gotoFailure !== null) return { failed: { success: false, error: this.gotoFailure } };
    return { page: await this.ready() };
  }

  async launch() {
    this.gotoFailure = null;
    await this.ready();
    return { success: true };
  }

  async goto(request) {
    this.gotoFailure = null;
    const current = await this.ready();
    const url = typeof request.url === 'string' ? allowedUrl(request.url) : null;
    if (url === null) {
      this.gotoFailure = URL_REFUSED;
      await current.goto('about:blank');
      return { success: false, error: URL_REFUSED };
    }
    await current.goto(url);
    const state = await pageState(current);
    return { success: true, ...state, bodyPreview: await current.evaluate(PREVIEW_SCRIPT) };
  }

  async click(request) {
    const { page, failed } = await this.pageOrFailure();
    if (failed) return failed;
    await page.click(String(request.selector ?? ''));
    return { success: true, ...(await pageState(page)) };
  }

  async fill(request) {
    const { page, failed } = await this.pageOrFailure();
    if (failed) return failed;
    await page.fill(String(request.selector ?? ''), fillText(request));
    return { success: true, ...(await pageState(page)) };
  }

  async evaluate(request) {
    const { page, failed } = await this.pageOrFailure();
    if (failed) return failed;
    const result = await page.evaluate(String(request.text ?? ''));
    let preview;
    if (typeof result === 'string') preview = result;
    else if (result === undefined) preview = '';
    else preview = JSON.stringify(result) ?? String(result);
    return { success: true, bodyPreview: preview };
  }

  async screenshot(request) {
    const { page, failed } = await this.pageOrFailure();
    if (failed) return failed;
    const png = await page.screenshot({ type: 'png', fullPage: request.fullPage === true });
    return { success: true, screenshotBase64: png.toString('base64') };
  }

  // One request line to one reply object; never throws.
  async answer(line) {
    let request;
    try {
      request = JSON.parse(line);
    } catch {
      return { success: false, error: 'Invalid request: not a JSON line' };
    }
    const command = request && typeof request === 'object' ? request.command : undefined;
    if (typeof command !== 'string' || !COMMANDS.includes(command)) {
      return { success: false, error: `Unknown command: ${String(command)}` };
    }
    try {
      return await bounded(this[command](request), this.limits.requestMs, command);
    } catch (error) {
      if (isTimeout(error)) this.pageBroken = true;
      const message = plainMessage(error);
      if (command === 'fill') {
        this.say(`fill failed: ${error?.name ?? 'Error'}`);
        return { success: false, error: redactFillError(message, fillText(request)) };
      }
      this.say(`${command} failed: ${message}`);
      if (command === 'goto') {
        // Chromium would still be moving the page to its error page when the next goto comes.
        this.gotoFailure = message;
        await this.dropPage();
      }
      return { success: false, error: message };
    }
  }

  // Closes the browser within the close bound.
  async close() {
    const closing = this.browser;
    this.browser = null;
    if (closing) await quietly(closing.close(), this.limits.closeMs);
  }
}

const COMMANDS = ['launch', 'goto', 'click', 'fill', 'evaluate', 'screenshot'];

const fillText = (request) => String(request.text ?? '');

async function pageState(current) {
  return { title: await current.title(), url: current.url() };
}

function reply(result) {
  const out = {};
  for (const [key, value] of Object.entries(result)) out[key] = wellFormed(value);
  process.stdout.write(JSON.stringify(out) + '\n');
}

async function main() {
  const { chromium } = require('playwright-core');
  const bridge = new Bridge({ driver: chromium });
  let ending = false;
  // Closes the browser within a short bound and exits; process.exit also runs playwright-core's
  // exit handler, which kills a browser that did not close.
  const end = async (code) => {
    if (ending) return;
    ending = true;
    await bridge.close();
    process.exit(code);
  };
  process.stdout.on('error', () => end(1));
  const lines = readline.createInterface({ input: process.stdin, crlfDelay: Infinity, terminal: false });
  // The end of stdin ends the bridge at once, also while a request is still running.
  lines.on('close', () => end(0));
  for await (const line of lines) {
    if (ending) break;
    const result = await bridge.answer(line);
    if (ending) break;
    reply(result);
  }
}

module.exports = { Bridge, LIMITS, URL_REFUSED, escapeForLog, redactFillError };

if (require.main === module) {
  main().catch((error) => {
    process.stderr.write(logLine(`stopped: ${plainMessage(error)}`));
    process.exit(1);
  });
}
