// Runs the built page in Debian's chromium against the loopback page server, one fresh browser
// context per test, with the mock bridge installed. Every test fails on a policy violation, an
// outer scroll bar, a console error, a page error, a request that leaves the page's origin, or a
// command called with other argument keys than the page's command table says.
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { after, before, test } from 'node:test';
import { chromium } from 'playwright-core';
import { installBridge } from './bridge.js';
import { startPageServer } from './server.js';

// The commands the page may call, each with its argument keys in order.
export const COMMAND_KEYS = {
  get_capabilities: [],
  ai_chat: ['messages'],
  execute_goal_command: ['goal', 'maxIterations'],
  list_files: ['workspaceId', 'directory'],
  read_file: ['workspaceId', 'filePath'],
  write_file: ['workspaceId', 'filePath', 'content'],
  start_session: ['sessionType'],
  get_session_output: ['sessionId'],
  send_input: ['sessionId', 'input'],
  kill_session: ['sessionId'],
  compute_diff: ['original', 'modified'],
  browser_navigate: ['url'],
  browser_screenshot: ['url'],
  get_ai_config: [],
  save_ai_config: ['config'],
  test_ai_connection: ['providerName'],
};

// The status command's answer on a machine without Docker: six of the eight cards are available.
export const CAPABILITIES = {
  sandbox: { enabled: true, languages: ['node', 'python', 'bash'], max_timeout_secs: 120, file_system_access: true, package_install: true },
  terminal: {
    enabled: true,
    max_sessions: 5,
    allowlisted_commands: ['ls', 'cat', 'grep', 'find', 'git', 'npm', 'pip', 'node', 'python', 'docker'],
    interactive_repl: true,
  },
  git: { enabled: true, operations: ['status', 'diff', 'log', 'branch', 'add', 'commit'] },
  docker: { enabled: true, installed: false, version: null },
  browser: { enabled: true, engine: 'Chromium (headless)', headless: true },
  oracle: { enabled: true, driver_available: false, supports_r12: true, supports_fusion: true },
  cloud: { connected: false, user_email: null },
  runtimes: { node: 'available', python: 'available', bash: 'available', npm: 'available', pip: null, git: 'available' },
};

// A command's script that answers `value` every time.
export const ok = (value) => [{ value }];

// The script a test starts from: the status command answers with CAPABILITIES.
export const BASE = { get_capabilities: ok(CAPABILITIES) };

// The theme's green (#10b981) and red (#ef4444) as a computed style gives them.
export const GREEN = 'rgb(16, 185, 129)';
export const RED = 'rgb(239, 68, 68)';

// The computed style property `prop` (camelCase) of the element `locator` finds.
export const css = (locator, prop) => locator.evaluate((el, p) => getComputedStyle(el)[p], prop);

const CHROMIUM_ARGS = [
  '--headless',
  '--no-sandbox',
  '--disable-gpu',
  '--disable-background-networking',
  '--disable-component-update',
  '--disable-sync',
  '--no-first-run',
];

function required(name) {
  const value = process.env[name];
  if (!value) throw new Error(`${name} is not set: run the page tests through CTest`);
  return value;
}

// Starts the page server and chromium. Playwright gives the browser a fresh profile folder
// (--user-data-dir) of its own and removes it on close.
export async function startHarness() {
  const hosts = JSON.parse(readFileSync(required('VYR_PAGE_HOSTS_FILE'), 'utf8'));
  const manifest = JSON.parse(readFileSync(required('VYR_UI_MANIFEST'), 'utf8'));
  const server = await startPageServer({ dist: required('VYR_UI_DIST'), manifest, hosts });
  const browser = await chromium.launch({ executablePath: '/usr/bin/chromium', headless: true, args: CHROMIUM_ARGS });
  return {
    hosts,
    manifest,
    url: server.url,
    browser,
    async close() {
      await browser.close();
      await server.close();
    },
  };
}

// Starts the harness before the test file's first test and closes it after its last; returns a
// function that gives the running harness (what pageTest takes).
export function useHarness() {
  let h;
  before(async () => {
    h = await startHarness();
  });
  after(async () => {
    await h?.close();
  });
  return () => h;
}

// Polls `check` (which may throw) until it returns a truthy value; fails with `what` after `ms`.
export async function until(check, what, ms = 15000) {
  const end = Date.now() + ms;
  let last;
  for (;;) {
    try {
      const value = await check();
      if (value) return value;
    } catch (err) {
      last = err;
    }
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}${last ? `: ${last.message}` : ''}`);
    await new Promise((r) => setTimeout(r, 25));
  }
}

// The recorded calls, all or those of one command.
export async function calls(page, cmd) {
  const all = await page.evaluate(() => window.__mock.calls);
  return cmd === undefined ? all : all.filter((c) => c.cmd === cmd);
}

// Waits until `cmd` has been called at least `n` times; returns its calls.
export async function waitCalls(page, cmd, n = 1) {
  return until(async () => {
    const list = await calls(page, cmd);
    return list.length >= n && list;
  }, `${n} call(s) of ${cmd}`);
}

// Waits until `locator`'s text equals `text` (or matches it, for a RegExp).
export async function waitText(locator, text) {
  return until(async () => {
    const got = await locator.textContent({ timeout: 1000 });
    return typeof text === 'string' ? got === text : text.test(got);
  }, `text ${text}`).catch(async (err) => {
    const got = await locator.textContent({ timeout: 500 }).catch(() => '(none)');
    throw new Error(`${err.message}; last text ${JSON.stringify(got)}`);
  });
}

// Opens the page with the mock bridge answering from `script`; `clock` installs the fake clock
// before the page loads. Waits for the header.
export async function openPage(h, script, { clock = false } = {}) {
  const context = await h.browser.newContext({ viewport: { width: 1400, height: 900 } });
  const page = await context.newPage();
  const problems = [];
  page.on('console', (m) => {
    if (m.type() === 'error') problems.push(`console error: ${m.text()}`);
  });
  page.on('pageerror', (e) => problems.push(`page error: ${e.message}`));
  page.on('request', (r) => {
    const url = r.url();
    if (!url.startsWith(h.url) && !url.startsWith('data:')) problems.push(`request outside the page: ${url}`);
  });
  await page.addInitScript(installBridge, script);
  if (clock) await page.clock.install();
  await page.goto(h.url);
  await page.locator('.app-title').waitFor();
  page.problems = problems;
  return page;
}

// Checks what every test must hold (no violation and no outer scroll bar, unless the test
// provokes violations itself), then closes the page's context.
export async function finishPage(page, { allowViolations = false } = {}) {
  try {
    const violations = await page.evaluate(() => window.__mock.violations);
    if (!allowViolations) {
      assert.deepEqual(violations, [], 'content security policy violations');
      const fits = await page.evaluate(() => {
        const d = document.documentElement;
        return d.scrollHeight <= window.innerHeight && d.scrollWidth <= window.innerWidth;
      });
      assert.ok(fits, 'the page overflows the window (an outer scroll bar)');
    }
    assert.deepEqual(allowViolations ? page.problems.filter((p) => !p.includes('Content Security Policy')) : page.problems, []);
    for (const { cmd, args } of await calls(page)) {
      assert.ok(cmd in COMMAND_KEYS, `the page called ${cmd}, which is not one of its commands`);
      assert.deepEqual(Object.keys(args), COMMAND_KEYS[cmd], `argument keys of ${cmd}`);
    }
  } finally {
    await page.context().close();
  }
}

// A test on a fresh page: fn(page) runs between openPage and finishPage.
export function pageTest(name, harness, script, fn, options = {}) {
  test(name, async () => {
    const page = await openPage(harness(), script, options);
    let failed = true;
    try {
      await fn(page);
      failed = false;
    } finally {
      if (failed) await page.context().close().catch(() => {});
    }
    await finishPage(page, options);
  });
}

// Clicks the tab whose label is `label`.
export async function openTab(page, label) {
  await page.locator('nav.tabs button', { hasText: label }).click();
}
