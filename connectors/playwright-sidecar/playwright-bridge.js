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
// Diagnostics go to stderr and never carry a request's text (a fill text may be a password). The
// end of stdin closes the browser and ends the process.

const readline = require('node:readline');
const { chromium } = require('playwright-core');

const CHROMIUM_PATH = '/usr/bin/chromium';
const CHROMIUM_ARGS = [
  '--headless',
  '--disable-gpu',
  '--disable-background-networking',
  '--disable-component-update',
  '--disable-sync',
  '--no-first-run',
];
const ACTION_TIMEOUT_MS = 30_000; // the browser's launch, a navigation, a click, a fill, a screenshot
const REQUEST_TIMEOUT_MS = 35_000; // each request, start to reply (page scripts have no bound of their own)
const CLOSE_TIMEOUT_MS = 3_000; // closing a page, a context or the browser
const PREVIEW_SCRIPT = "document.body?.innerText?.slice(0, 5000) ?? ''";
const URL_REFUSED = 'URL not allowed: only http, https and about:blank can be opened';

class RequestTimeout extends Error {}

let browser = null;
let context = null;
let page = null;
let pageBroken = false; // crashed or timed out: replaced before the next use
let refusal = null; // set by a refused goto, repeated by the page commands until launch or goto
let ending = false;

function log(message) {
  process.stderr.write(`playwright-bridge: ${message}\n`);
}

// Resolves as promise does, or rejects with RequestTimeout once ms have passed.
function bounded(promise, ms, what) {
  let timer;
  const timeout = new Promise((_, reject) => {
    timer = setTimeout(() => reject(new RequestTimeout(`${what} timed out after ${ms} ms`)), ms);
  });
  return Promise.race([promise, timeout]).finally(() => clearTimeout(timer));
}

// Awaits a closing step within CLOSE_TIMEOUT_MS, ignoring its failure.
async function quietly(promise) {
  try {
    await bounded(promise, CLOSE_TIMEOUT_MS, 'close');
  } catch {
    // The process is going, or the object already is.
  }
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
function text(value) {
  return typeof value === 'string' ? value.toWellFormed() : value;
}

async function dropPage() {
  const old = context;
  context = null;
  page = null;
  pageBroken = false;
  if (old) await quietly(old.close());
}

// The browser, its one context and its one page, each made afresh when missing, closed or broken.
async function ready() {
  if (!browser || !browser.isConnected()) {
    context = null;
    page = null;
    const launched = await chromium.launch({
      executablePath: CHROMIUM_PATH,
      headless: true,
      args: CHROMIUM_ARGS,
      timeout: ACTION_TIMEOUT_MS,
    });
    launched.on('disconnected', () => {
      if (browser === launched) {
        browser = null;
        context = null;
        page = null;
      }
    });
    browser = launched;
  }
  if (page && (pageBroken || page.isClosed())) await dropPage();
  if (!page) {
    context = await browser.newContext();
    const fresh = await context.newPage();
    fresh.setDefaultTimeout(ACTION_TIMEOUT_MS);
    fresh.on('crash', () => {
      if (page === fresh) pageBroken = true;
    });
    page = fresh;
  }
  return page;
}

async function pageState(current) {
  return { title: await current.title(), url: current.url() };
}

const handlers = {
  async launch() {
    await ready();
    refusal = null;
    return { success: true };
  },

  async goto(request) {
    const current = await ready();
    const url = typeof request.url === 'string' ? allowedUrl(request.url) : null;
    if (url === null) {
      refusal = URL_REFUSED;
      await current.goto('about:blank');
      return { success: false, error: URL_REFUSED };
    }
    refusal = null;
    await current.goto(url);
    const state = await pageState(current);
    return { success: true, ...state, bodyPreview: await current.evaluate(PREVIEW_SCRIPT) };
  },

  async click(request) {
    const current = await ready();
    if (refusal) return { success: false, error: refusal };
    await current.click(String(request.selector ?? ''));
    return { success: true, ...(await pageState(current)) };
  },

  async fill(request) {
    const current = await ready();
    if (refusal) return { success: false, error: refusal };
    await current.fill(String(request.selector ?? ''), String(request.text ?? ''));
    return { success: true, ...(await pageState(current)) };
  },

  async evaluate(request) {
    const current = await ready();
    if (refusal) return { success: false, error: refusal };
    const result = await current.evaluate(String(request.text ?? ''));
    let preview;
    if (typeof result === 'string') preview = result;
    else if (result === undefined) preview = '';
    else preview = JSON.stringify(result) ?? String(result);
    return { success: true, bodyPreview: preview };
  },

  async screenshot(request) {
    const current = await ready();
    if (refusal) return { success: false, error: refusal };
    const png = await current.screenshot({ type: 'png', fullPage: request.fullPage === true });
    return { success: true, screenshotBase64: png.toString('base64') };
  },
};

// One request line to one reply object; never throws.
async function answer(line) {
  let request;
  try {
    request = JSON.parse(line);
  } catch {
    return { success: false, error: 'Invalid request: not a JSON line' };
  }
  const command = request && typeof request === 'object' ? request.command : undefined;
  const handler = typeof command === 'string' && Object.hasOwn(handlers, command) ? handlers[command] : null;
  if (!handler) return { success: false, error: `Unknown command: ${String(command)}` };
  try {
    return await bounded(handler(request), REQUEST_TIMEOUT_MS, command);
  } catch (error) {
    const timedOut = error instanceof RequestTimeout || error?.name === 'TimeoutError';
    if (timedOut) pageBroken = true;
    // playwright-core colours its call logs; the reply is plain text.
    const message = String(error?.message ?? error).replace(/\x1b\[[0-9;]*m/g, '');
    log(`${command} failed: ${message}`);
    return { success: false, error: message };
  }
}

function reply(result) {
  const out = {};
  for (const [key, value] of Object.entries(result)) out[key] = text(value);
  process.stdout.write(JSON.stringify(out) + '\n');
}

// Closes the browser within a short bound and exits; process.exit also runs playwright-core's exit
// handler, which kills a browser that did not close.
async function end(code) {
  if (ending) return;
  ending = true;
  const closing = browser;
  browser = null;
  if (closing) await quietly(closing.close());
  process.exit(code);
}

async function main() {
  process.stdout.on('error', () => end(1));
  const lines = readline.createInterface({ input: process.stdin, crlfDelay: Infinity, terminal: false });
  // The end of stdin ends the bridge at once, also while a request is still running.
  lines.on('close', () => end(0));
  for await (const line of lines) {
    if (ending) break;
    const result = await answer(line);
    if (ending) break;
    reply(result);
  }
}

main().catch((error) => {
  log(`stopped: ${error?.message ?? error}`);
  end(1);
});
