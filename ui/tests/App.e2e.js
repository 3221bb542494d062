// The page's frame in Debian's chromium, served under the program's content security policy, with a
// scripted mock of the native bridge: start, loading screen, policy, tabs, connection and capabilities
// bar. Run through CTest (it sets where the built page is).
import assert from 'node:assert/strict';
import { describe, test } from 'node:test';
import { BASE, CAPABILITIES, GREEN, RED, calls, css, ok, openTab, pageTest, until, useHarness, waitText } from './support/harness.js';
import { installBridge } from './support/bridge.js';

const harness = useHarness();

describe('page start', () => {
  pageTest('header, tabs and one capability call', harness, BASE, async (page) => {
    assert.equal(await page.title(), 'VYR AI Consultant');
    await waitText(page.locator('.app-connection'), 'Connected');
    assert.equal(await css(page.locator('.app-connection .dot'), 'backgroundColor'), GREEN);

    const tabs = page.locator('nav.tabs button');
    assert.deepEqual(await tabs.allTextContents(), [
      '💬Chat',
      '🤖Agents',
      '📁Files',
      '>_Terminal',
      '🔍Diff',
      '🌐Browser',
      '⚙️Settings',
    ]);
    assert.deepEqual(
      await tabs.evaluateAll((els) => els.map((e) => e.title)),
      ['Chat', 'Agents', 'Files', 'Terminal', 'Diff', 'Browser', 'Settings'],
    );
    const active = page.locator('nav.tabs button.tab-active');
    assert.equal(await active.textContent(), '💬Chat');
    assert.equal(await css(active, 'borderBottomColor'), 'rgb(59, 130, 246)');
    assert.equal(await css(active, 'fontWeight'), '700');
    await page.getByRole('heading', { name: 'VYR Chat' }).waitFor();

    assert.equal(await css(page.locator('body'), 'backgroundColor'), 'rgb(10, 14, 39)');
    assert.deepEqual(await calls(page), [{ cmd: 'get_capabilities', args: {} }]);
  });

  test('the loading screen shows until the script runs, styled by the nonce-carrying style tag', async () => {
    const page = await openPageWithoutScript();
    try {
      await waitText(page.locator('.boot-title'), 'VYR AI Consultant');
      assert.equal(await page.locator('.boot-subtitle').textContent(), 'Halden Engine — v3.0.0');
      const spinner = page.locator('.boot-spinner');
      assert.equal(await css(spinner, 'width'), '48px');
      assert.equal(await css(spinner, 'borderTopColor'), 'rgb(59, 130, 246)');
      assert.equal(await css(spinner, 'animationDuration'), '1s');
      assert.deepEqual(await page.evaluate(() => window.__mock.violations), []);
    } finally {
      await page.context().close();
    }
  });

  pageTest(
    'the policy is in force: an inline style attribute and an inline script are refused',
    harness,
    BASE,
    async (page) => {
      await page.evaluate(() => {
        document.body.insertAdjacentHTML('beforeend', '<div id="probe" style="color: red">x</div>');
        const s = document.createElement('script');
        s.textContent = 'window.__inlineRan = true';
        document.body.appendChild(s);
      });
      const violations = await until(async () => {
        const v = await page.evaluate(() => window.__mock.violations);
        return v.length >= 2 && v;
      }, 'two violations');
      assert.ok(violations.some((v) => v.startsWith('style-src-attr')), violations.join(', '));
      assert.ok(violations.some((v) => v.startsWith('script-src')), violations.join(', '));
      assert.equal(await page.evaluate(() => window.__inlineRan), undefined);
      assert.notEqual(await css(page.locator('#probe'), 'color'), 'rgb(255, 0, 0)');
    },
    { allowViolations: true },
  );

  test('each response carries its own nonce, the same in the header and in the style tag', async () => {
    const nonces = [];
    for (const path of ['/', '/index', '/nope']) {
      const res = await fetch(new URL(path, harness().url));
      const policy = res.headers.get('content-security-policy');
      const html = await res.text();
      const inHeader = policy.match(/style-src 'self' 'unsafe-inline' 'nonce-([^']+)'/)[1];
      assert.ok(html.includes(`<style nonce="${inHeader}">`), path);
      assert.ok(!html.includes(harness().manifest.nonce_placeholder), path);
      assert.ok(policy.includes(`; script-src 'self' ${harness().manifest.script_hashes.join(' ')} 'nonce-${inHeader}'; `), policy);
      nonces.push(inHeader);
    }
    assert.equal(new Set(nonces).size, nonces.length);
  });
});

// A page whose script never arrives, so the loading screen stays.
async function openPageWithoutScript() {
  const context = await harness().browser.newContext({ viewport: { width: 1400, height: 900 } });
  const page = await context.newPage();
  await page.route(/\/assets\/.*\.js$/, (route) => route.abort());
  await page.addInitScript(installBridge, {});
  await page.goto(harness().url);
  return page;
}

describe('capabilities bar', () => {
  pageTest("the status command's answer: 6 of 8, packages and websocket unavailable", harness, BASE, async (page) => {
    const header = page.locator('.caps-header');
    await waitText(header, '⚙️ Capabilities (6/8)▲');
    assert.equal(await header.getAttribute('title'), 'Expand capabilities');
    assert.equal(await page.locator('.cap-card').count(), 0);

    await header.click();
    await waitText(header, '⚙️ Capabilities (6/8)▼');
    assert.equal(await header.getAttribute('title'), 'Collapse capabilities');
    const cards = await page.locator('.cap-card').evaluateAll((els) =>
      els.map((e) => [e.querySelector('.cap-title').textContent, e.querySelector('.cap-mark').textContent, e.querySelector('.cap-status').textContent]),
    );
    assert.deepEqual(cards, [
      ['⚡ Sandbox', '✅', 'Available'],
      ['⌨️ Terminal', '✅', 'Available'],
      ['📦 Git', '✅', 'Available'],
      ['🐋 Docker', '✅', 'Available'],
      ['🌐 Browser', '✅', 'Available'],
      ['🏛️ Oracle', '✅', 'Available'],
      ['📦 Packages', '❌', 'Unavailable'],
      ['📡 WebSocket', '❌', 'Unavailable'],
    ]);
    const grid = page.locator('.caps-grid');
    assert.match(await css(grid, 'gridTemplateColumns'), /px/);
    assert.equal(await css(page.locator('.cap-card[data-state="unavailable"] .cap-status').first(), 'color'), 'rgb(252, 165, 165)');

    await header.click();
    await waitText(header, '⚙️ Capabilities (6/8)▲');
  });

  pageTest(
    'a block that is not enabled is "Disabled" and not counted; a version follows the status',
    harness,
    {
      get_capabilities: ok({
        ...CAPABILITIES,
        git: { enabled: 'true', operations: [] },
        docker: { enabled: false, installed: true, version: '24.0.7' },
        packages: { enabled: 1 },
      }),
    },
    async (page) => {
      await waitText(page.locator('.caps-header'), '⚙️ Capabilities (4/8)▲');
      await page.locator('.caps-header').click();
      const docker = page.locator('.cap-card', { hasText: 'Docker' });
      assert.equal(await docker.locator('.cap-mark').textContent(), '⚠️');
      assert.equal(await css(docker.locator('.cap-mark'), 'backgroundColor'), 'rgb(120, 53, 15)');
      assert.equal(await docker.locator('.cap-status').textContent(), 'Disabled v24.0.7');
      assert.equal(await css(docker.locator('.cap-status'), 'color'), 'rgb(251, 191, 36)');
      assert.equal(await page.locator('.cap-card', { hasText: 'Git' }).locator('.cap-status').textContent(), 'Disabled');
      assert.equal(await page.locator('.cap-card', { hasText: 'Packages' }).locator('.cap-status').textContent(), 'Disabled');
    },
  );

  pageTest('get_capabilities fails: the error, a red dot and no bar', harness, { get_capabilities: [{ error: 'x' }] }, async (page) => {
    await waitText(page.locator('.app-connection'), 'Error: x');
    assert.equal(await css(page.locator('.app-connection .dot'), 'backgroundColor'), RED);
    assert.equal(await page.locator('.caps').count(), 0);
  });
});

describe('a page on a program whose commands are not built yet', () => {
  pageTest('every panel shows "Command {name} not found" through its error path', harness, BASE, async (page) => {
    const chatInput = page.getByPlaceholder('Type a message... (Enter to send, Shift+Enter for newline)');
    await chatInput.fill('hi');
    await chatInput.press('Enter');
    await waitText(page.locator('.error-box'), 'Command ai_chat not found');

    await openTab(page, 'Agents');
    await page.getByPlaceholder('Describe what you want to accomplish...').fill('goal');
    await page.getByRole('button', { name: 'Execute Goal' }).click();
    await waitText(page.locator('.error-box'), 'Error: Command execute_goal_command not found');

    await openTab(page, 'Files');
    await waitText(page.locator('.statusbar-text'), 'Error: Command list_files not found');
    assert.equal(await page.locator('.side-note').textContent(), 'No files found');

    await openTab(page, 'Terminal');
    await waitText(page.locator('.error-line'), 'Command start_session not found');
    assert.equal(await page.locator('.terminal-state').textContent(), 'Disconnected');
    const termInput = page.getByPlaceholder('Session disconnected...');
    assert.ok(await termInput.isDisabled());

    await openTab(page, 'Browser');
    await page.getByRole('button', { name: 'Navigate' }).click();
    await waitText(page.locator('.error-box'), 'Command browser_navigate not found');
    await page.getByRole('button', { name: '📷 Screenshot' }).click();
    await waitText(page.locator('.error-box'), 'Command browser_screenshot not found');

    await openTab(page, 'Settings');
    await waitText(page.locator('.settings .empty'), 'Failed to load config: Error loading config: Command get_ai_config not found');
  });
});
