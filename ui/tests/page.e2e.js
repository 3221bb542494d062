// The built page in Debian's chromium, served under the program's content security policy, with a
// scripted mock of the native bridge. Run through CTest (it sets where the built page is).
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';
import {
  CAPABILITIES,
  calls,
  openTab,
  pageTest,
  startHarness,
  until,
  waitCalls,
  waitText,
} from './support/harness.js';
import { installBridge } from './support/bridge.js';

let h;
before(async () => {
  h = await startHarness();
});
after(async () => {
  await h?.close();
});
const harness = () => h;

const ok = (value) => [{ value }];
const BASE = { get_capabilities: ok(CAPABILITIES) };
const css = (locator, prop) => locator.evaluate((el, p) => getComputedStyle(el)[p], prop);
const GREEN = 'rgb(16, 185, 129)';
const RED = 'rgb(239, 68, 68)';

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
      const res = await fetch(new URL(path, h.url));
      const policy = res.headers.get('content-security-policy');
      const html = await res.text();
      const inHeader = policy.match(/style-src 'self' 'unsafe-inline' 'nonce-([^']+)'/)[1];
      assert.ok(html.includes(`<style nonce="${inHeader}">`), path);
      assert.ok(!html.includes(h.manifest.nonce_placeholder), path);
      assert.ok(policy.includes(`; script-src 'self' ${h.manifest.script_hashes.join(' ')} 'nonce-${inHeader}'; `), policy);
      nonces.push(inHeader);
    }
    assert.equal(new Set(nonces).size, nonces.length);
  });
});

// A page whose script never arrives, so the loading screen stays.
async function openPageWithoutScript() {
  const context = await h.browser.newContext({ viewport: { width: 1400, height: 900 } });
  const page = await context.newPage();
  await page.route(/\/assets\/.*\.js$/, (route) => route.abort());
  await page.addInitScript(installBridge, {});
  await page.goto(h.url);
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

describe('chat', () => {
  pageTest(
    'a failed message stays and is sent again with the next one; leaving the tab drops the chat',
    harness,
    { ...BASE, ai_chat: [{ error: 'NETWORK: down' }, { hold: true }] },
    async (page) => {
      const input = page.getByPlaceholder('Type a message... (Enter to send, Shift+Enter for newline)');
      const send = page.locator('.chat-input button');
      await page.getByText('Start a conversation with VYR').waitFor();
      assert.ok(await send.isDisabled(), 'Send is enabled with a blank input');

      await input.fill('  hello  ');
      await input.press('Enter');
      await waitText(page.locator('.error-box'), 'NETWORK: down');
      assert.deepEqual(await page.locator('.bubble').allTextContents(), ['hello']);
      assert.equal(await css(page.locator('.bubble-user'), 'backgroundColor'), 'rgb(59, 130, 246)');

      await input.type('a');
      await input.press('Shift+Enter');
      await input.type('b');
      await input.press('Enter');
      await page.locator('.bubble-thinking', { hasText: 'Thinking...' }).waitFor();
      assert.equal(await send.textContent(), '...');
      assert.ok(await input.isDisabled());
      assert.equal(await page.locator('.error-box').count(), 0);
      await page.evaluate(() => window.__mock.settle({ value: 'Hi there' }));
      await until(async () => (await page.locator('.bubble').count()) === 3, 'the reply');

      assert.deepEqual(await page.locator('.bubble').allTextContents(), ['hello', 'a\nb', 'Hi there']);
      assert.equal(await css(page.locator('.bubble-assistant'), 'backgroundColor'), 'rgb(30, 41, 59)');
      const sent = (await calls(page, 'ai_chat')).map((c) => c.args.messages);
      assert.deepEqual(sent, [
        [{ role: 'user', content: 'hello' }],
        [
          { role: 'user', content: 'hello' },
          { role: 'user', content: 'a\nb' },
        ],
      ]);
      await until(() => input.evaluate((el) => document.activeElement === el), 'focus back on the input');

      await openTab(page, 'Diff');
      await openTab(page, 'Chat');
      await page.getByText('Start a conversation with VYR').waitFor();
    },
  );
});

const goalResult = (goal, extra = {}) => ({
  goal,
  status: 'completed',
  steps: [],
  final_answer: '',
  tokens_used: 0,
  execution_time_ms: 5,
  ...extra,
});

describe('agents', () => {
  pageTest('examples, the result view and its cuts', harness, BASE, async (page) => {
    await openTab(page, 'Agents');
    const chips = await page.locator('.chip').allTextContents();
    assert.deepEqual(chips, [
      'List all files in the default workspace',
      'Execute a Python script that prints "Hel...',
      'Check git status of the current reposito...',
      `Navigate to ${h.hosts.home_page} and extract the page title`.slice(0, 40) + '...',
      'Install the npm package "lodash"',
    ]);
    const goal = page.getByPlaceholder('Describe what you want to accomplish...');
    await page.locator('.chip').nth(1).click();
    assert.equal(await goal.inputValue(), 'Execute a Python script that prints "Hello World"');

    const long = 'y'.repeat(1001);
    await page.evaluate(
      ([long]) =>
        window.__mock.script('execute_goal_command', [
          {
            value: {
              goal: 'do it',
              status: 'max_iterations_reached',
              steps: [
                { step_number: 1, description: '', tool: 'execute_code', output: long, success: false },
                { step_number: 2, description: '', tool: 'list_files', output: 'x'.repeat(1000), success: true },
              ],
              final_answer: 'All done\nline 2',
              tokens_used: 0,
              execution_time_ms: 1234,
            },
          },
        ]),
      [long],
    );
    await goal.fill('  do it  ');
    await goal.press('Control+Enter');
    await page.locator('.result').waitFor();
    assert.deepEqual((await calls(page, 'execute_goal_command'))[0].args, { goal: 'do it', maxIterations: 50 });
    assert.equal(await page.locator('.result-meta .small').textContent(), '2 steps · 1234ms');
    const badge = page.locator('.result-meta .badge');
    assert.equal(await badge.textContent(), 'MAX ITERATIONS');
    assert.equal(await css(badge, 'backgroundColor'), 'rgb(120, 53, 15)');
    const outputs = await page.locator('.step-output').allTextContents();
    assert.equal(outputs[0], `${long.slice(0, 1000)}\n... (truncated)`);
    assert.equal(outputs[1], 'x'.repeat(1000));
    assert.deepEqual(await page.locator('.step-head').allTextContents(), ['1execute_codeFAIL', '2list_filesSUCCESS']);
    assert.equal(await css(page.locator('.step').first(), 'borderLeftColor'), RED);
    assert.equal(await page.locator('.final-answer .pre-wrap').textContent(), 'All done\nline 2');
    assert.equal(await page.locator('.history-goal').textContent(), 'do it');
  });

  pageTest(
    'the iteration field: integer at the start, 0 or none gives 50, clamped to 1..200, sent as a number',
    harness,
    { ...BASE, execute_goal_command: ok(goalResult('g')) },
    async (page) => {
      await openTab(page, 'Agents');
      await page.getByPlaceholder('Describe what you want to accomplish...').fill('g');
      const field = page.locator('#max-iterations');
      const cases = [['0', 50], ['', 50], ['-5', 1], ['500', 200], ['7', 7]];
      for (const [i, [text, limit]] of cases.entries()) {
        await field.fill(text);
        await page.getByRole('button', { name: 'Execute Goal' }).click();
        const sent = await waitCalls(page, 'execute_goal_command', i + 1);
        assert.equal(sent[i].args.maxIterations, limit, `field ${JSON.stringify(text)}`);
      }
    },
  );

  pageTest('sixteen runs keep the newest fifteen; a failure shows in the red box', harness, BASE, async (page) => {
    await openTab(page, 'Agents');
    const goal = page.getByPlaceholder('Describe what you want to accomplish...');
    const run = page.getByRole('button', { name: 'Execute Goal' });
    await page.getByText('No goals executed yet. Enter a goal and click Execute.').waitFor();
    for (let i = 1; i <= 16; i++) {
      await page.evaluate((g) => window.__mock.script('execute_goal_command', [{ value: g }]), goalResult(`goal ${i}`));
      await goal.fill(`goal ${i}`);
      await run.click();
      await waitCalls(page, 'execute_goal_command', i);
      await until(async () => (await page.locator('.history-goal').first().textContent()) === `goal ${i}`, `history entry ${i}`);
    }
    const entries = await page.locator('.history-goal').allTextContents();
    assert.equal(entries.length, 15);
    assert.equal(entries[0], 'goal 16');
    assert.equal(entries[14], 'goal 2');

    await page.evaluate(() => window.__mock.script('execute_goal_command', [{ errorMessage: 'boom' }]));
    await run.click();
    await waitText(page.locator('.error-box'), 'Error: boom');
    assert.equal(await page.locator('.result').count(), 0);
  });
});

describe('files', () => {
  const entry = (name, isDir) => ({ name, relative_path: name, is_directory: isDir, size: 1, modified: '' });
  pageTest(
    'folders first, open, edit, save with Ctrl+S; a failed read keeps the path open, read-only',
    harness,
    {
      ...BASE,
      list_files: ok({ count: 4, files: [entry('b.txt', false), entry('src', true), entry('a.md', false), entry('docs', true)] }),
      read_file: ok({ content: 'one\ntwo\n', file_path: 'b.txt', size_bytes: 8, total_lines: 2 }),
      write_file: [{ value: { success: true } }, { error: 'disk full' }],
    },
    async (page) => {
      await page.evaluate(() => {
        window.addEventListener('keydown', (e) => {
          if (e.key === 's') window.__savePrevented = e.defaultPrevented;
        });
      });
      await openTab(page, 'Files');
      const status = page.locator('.statusbar-text');
      await waitText(status, '4 files loaded');
      assert.deepEqual(await page.locator('.file-row').allTextContents(), ['📁 src', '📁 docs', '📄 b.txt', '📄 a.md']);
      assert.equal(await page.locator('.toolbar-path').textContent(), 'No file selected');
      assert.equal(await page.locator('.statusbar span').first().textContent(), 'No file open');

      await page.locator('.file-row', { hasText: 'src' }).click();
      await page.keyboard.press('Control+s');
      assert.equal(await page.evaluate(() => window.__savePrevented), true);

      await page.locator('.file-row', { hasText: 'b.txt' }).click();
      await waitText(status, 'b.txt');
      assert.deepEqual((await calls(page, 'read_file')).map((c) => c.args), [{ workspaceId: 'default', filePath: 'b.txt' }]);
      assert.equal(await page.locator('.toolbar-path').textContent(), '📄 b.txt');
      assert.deepEqual(await page.locator('.statusbar span').allTextContents(), ['b.txt', '3 lines', 'b.txt']);
      assert.equal(await css(page.locator('.file-row-open'), 'borderLeftColor'), 'rgb(59, 130, 246)');
      const save = page.locator('.files-editor .toolbar button');
      assert.equal(await save.textContent(), 'Saved');
      assert.ok(await save.isDisabled());

      for (const key of ['Control+s', 'Meta+s']) {
        await page.evaluate(() => (window.__savePrevented = undefined));
        await page.keyboard.press(key);
        assert.equal(await page.evaluate(() => window.__savePrevented), true, key);
      }
      assert.equal((await calls(page, 'write_file')).length, 0);

      const editor = page.locator('textarea.editor');
      assert.equal(await editor.getAttribute('spellcheck'), 'false');
      await editor.fill('one\ntwo\nthree');
      await waitText(save, 'Save •');
      await page.keyboard.press('Control+s');
      await waitText(status, 'Saved b.txt');
      assert.deepEqual((await calls(page, 'write_file'))[0].args, { workspaceId: 'default', filePath: 'b.txt', content: 'one\ntwo\nthree' });
      assert.equal(await save.textContent(), 'Saved');

      await editor.fill('changed');
      await save.click();
      await waitText(status, 'Error saving: disk full');
      assert.equal(await save.textContent(), 'Save •');

      await page.evaluate(() => window.__mock.script('read_file', [{ error: 'File not found: a.md' }]));
      await page.locator('.file-row', { hasText: 'a.md' }).click();
      await waitText(status, 'Error reading file: File not found: a.md');
      assert.equal(await page.locator('.toolbar-path').textContent(), '📄 a.md');
      assert.equal(await editor.inputValue(), '');
      assert.deepEqual(await page.locator('.statusbar span').allTextContents(), ['a.md', 'Read failed', 'Error reading file: File not found: a.md']);
      assert.equal(await css(page.locator('.statusbar-failed'), 'color'), 'rgb(252, 165, 165)');
      assert.equal(await save.textContent(), 'Not loaded');
      assert.equal((await calls(page, 'read_file')).length, 2, 'a folder click read something');

      // Nothing typed reaches a file the editor could not read, by key or by button.
      assert.equal(await editor.getAttribute('readonly'), '');
      await editor.click();
      await page.keyboard.type('oops');
      await page.keyboard.press('Control+s');
      assert.equal(await editor.inputValue(), '');
      assert.ok(await save.isDisabled());
      assert.equal(await save.textContent(), 'Not loaded');
      assert.equal(await status.textContent(), 'Error reading file: File not found: a.md');

      // While a read is pending the editor holds the earlier file's text and stays read-only; once a
      // read of the path succeeds it takes input and saves again.
      await page.evaluate(() => window.__mock.script('read_file', [{ hold: true }]));
      await page.locator('.file-row', { hasText: 'b.txt' }).click();
      await waitText(status, 'Loading b.txt...');
      await page.evaluate(() => window.__mock.settle({ value: { content: 'text' } }));
      await waitText(status, 'b.txt');
      assert.equal(await save.textContent(), 'Saved');
      assert.deepEqual(await page.locator('.statusbar span').allTextContents(), ['b.txt', '1 lines', 'b.txt']);
      await page.evaluate(() => window.__mock.script('read_file', [{ hold: true }]));
      await page.locator('.file-row', { hasText: 'a.md' }).click();
      await waitText(status, 'Loading a.md...');
      assert.equal(await editor.inputValue(), 'text');
      assert.equal(await editor.getAttribute('readonly'), '');
      await editor.press('End');
      await page.keyboard.type('!');
      await page.keyboard.press('Control+s');
      assert.equal(await editor.inputValue(), 'text');
      await page.evaluate(() => window.__mock.settle({ value: { content: 'found now' } }));
      await waitText(status, 'a.md');
      assert.equal(await editor.getAttribute('readonly'), null);
      await editor.fill('found now!');
      await page.evaluate(() => window.__mock.script('write_file', [{ value: { success: true } }]));
      await page.keyboard.press('Control+s');
      await waitText(status, 'Saved a.md');
      assert.deepEqual(
        (await calls(page, 'write_file')).map((c) => c.args.filePath),
        ['b.txt', 'b.txt', 'a.md'],
      );
    },
  );
});

describe('terminal', () => {
  const output = (text) => ({ value: { session_id: 'term_1a2b3c4d', output: text, line_count: 1 } });
  pageTest(
    'polls every 2 s, appends a chunk once, stops after a failed poll; leaving kills the session',
    harness,
    {
      ...BASE,
      start_session: ok({ session_id: 'term_1a2b3c4d', session_type: 'bash', command: 'bash', started_at: 0, pid: 7, is_alive: true }),
      get_session_output: [output('ab'), output('ab'), { error: 'Session term_1a2b3c4d not found' }],
    },
    async (page) => {
      await openTab(page, 'Terminal');
      const out = page.locator('.terminal-output');
      await waitText(out, 'Session started: term_1a2b3c4d\n$ ');
      assert.equal(await page.locator('.terminal-state').textContent(), 'Terminal Active[term_1a2b3c4d]');
      assert.deepEqual((await calls(page, 'start_session'))[0].args, { sessionType: 'bash' });
      assert.equal(await css(page.locator('.terminal-state .dot'), 'backgroundColor'), GREEN);

      await page.clock.runFor(2000);
      await waitText(out, 'Session started: term_1a2b3c4d\n$ ab');
      await page.clock.runFor(2000);
      await waitCalls(page, 'get_session_output', 2);
      await page.clock.runFor(2000);
      await waitCalls(page, 'get_session_output', 3);
      await page.clock.runFor(10000);
      assert.equal((await calls(page, 'get_session_output')).length, 3, 'polled after a failed poll');
      assert.equal(await out.textContent(), 'Session started: term_1a2b3c4d\n$ ab');

      await page.evaluate(() => window.__mock.script('get_session_output', [{ value: { output: 'file.txt\n' } }]));
      await page.evaluate(() => window.__mock.script('send_input', [{ value: null }]));
      const input = page.getByPlaceholder('$ Type a command...');
      await input.fill('  ls  ');
      await input.press('Enter');
      await waitText(out, 'Session started: term_1a2b3c4d\n$ abls\nfile.txt\n');
      assert.equal(await input.inputValue(), '');
      assert.deepEqual((await calls(page, 'send_input'))[0].args, { sessionId: 'term_1a2b3c4d', input: 'ls' });
      const all = await calls(page);
      assert.deepEqual(
        all.slice(-2).map((c) => c.cmd),
        ['send_input', 'get_session_output'],
      );

      await openTab(page, 'Diff');
      const killed = await waitCalls(page, 'kill_session');
      assert.deepEqual(killed[0].args, { sessionId: 'term_1a2b3c4d' });
      await openTab(page, 'Terminal');
      await waitCalls(page, 'start_session', 2);
    },
    { clock: true },
  );

  pageTest(
    'Restart stops the old session before starting a new one; a failed send shows its error',
    harness,
    {
      ...BASE,
      start_session: [{ value: { session_id: 'term_00000001' } }, { value: { session_id: 'term_00000002' } }],
      get_session_output: [output('')],
      send_input: [{ error: {} }],
    },
    async (page) => {
      await openTab(page, 'Terminal');
      const out = page.locator('.terminal-output');
      await waitText(out, 'Session started: term_00000001\n$ ');
      const restart = page.getByRole('button', { name: '↻ Restart' });
      assert.equal(await restart.getAttribute('title'), 'Restart terminal session');
      await restart.click();
      await waitText(out, 'Session started: term_00000002\n$ ');
      const cmds = (await calls(page)).map((c) => `${c.cmd} ${c.args.sessionId ?? ''}`.trim());
      assert.deepEqual(cmds.slice(-3), ['start_session', 'kill_session term_00000001', 'start_session']);

      await page.clock.runFor(2000);
      const polls = await waitCalls(page, 'get_session_output');
      assert.deepEqual(polls.map((c) => c.args.sessionId), ['term_00000002']);

      const input = page.getByPlaceholder('$ Type a command...');
      await input.fill('pwd');
      await page.getByRole('button', { name: 'Send', exact: true }).click();
      await waitText(page.locator('.error-line'), 'Failed to send command');
      assert.equal(await out.textContent(), 'Session started: term_00000002\n$ pwd\n');
    },
    { clock: true },
  );
});

describe('diff', () => {
  const cases = [
    ['a', 'a\nb', ['@@ -1,1 +1,2 @@', '  a', '+ b'], ['+1 lines', '-0 lines', '3 total lines']],
    ['a\nb', 'b\na', ['@@ -1,2 +1,2 @@', '- a', '  b', '+ a'], ['+1 lines', '-1 lines', '4 total lines']],
    ['', 'x', ['@@ -1,1 +1,1 @@', '- ', '+ x'], ['+1 lines', '-1 lines', '3 total lines']],
  ];
  pageTest('compute_diff fails, so the page computes the diff itself', harness, BASE, async (page) => {
    await openTab(page, 'Diff');
    await page.getByText('Paste original and modified text, then click Compute Diff').waitFor();
    const compute = page.getByRole('button', { name: 'Compute Diff' });
    await compute.click();
    assert.equal((await calls(page, 'compute_diff')).length, 0, 'computed two empty texts');

    for (const [i, [original, modified, rows, stats]] of cases.entries()) {
      await page.getByPlaceholder('Paste original text here...').fill(original);
      await page.getByPlaceholder('Paste modified text here...').fill(modified);
      await compute.click();
      const sent = await waitCalls(page, 'compute_diff', i + 1);
      assert.deepEqual(sent[i].args, { original, modified });
      await until(async () => (await page.locator('.diff-line').count()) === rows.length, `rows of case ${i}`);
      assert.deepEqual(await page.locator('.diff-line').allTextContents(), rows);
      assert.deepEqual(await page.locator('.diff-stats > span').allTextContents(), [`Added: ${stats[0]}`, `Removed: ${stats[1]}`, stats[2]]);
    }
    assert.equal(await page.locator('.error-box').count(), 0);
    assert.equal(await css(page.locator('.diff-add').first(), 'backgroundColor'), 'rgb(6, 78, 59)');
    assert.equal(await css(page.locator('.diff-remove').first(), 'borderLeftColor'), RED);
    assert.equal(await css(page.locator('.diff-header'), 'color'), 'rgb(96, 165, 250)');
    assert.equal(await css(page.locator('.diff-line').first(), 'whiteSpace'), 'pre');
  });

  pageTest("texts too large for the page's own diff show the first failure", harness, BASE, async (page) => {
    await openTab(page, 'Diff');
    // 7,101 lines a side: a table over the cell budget. Set at once; typing it would take long.
    const paste = (placeholder, text) =>
      page.getByPlaceholder(placeholder).evaluate((el, value) => {
        Object.getOwnPropertyDescriptor(HTMLTextAreaElement.prototype, 'value').set.call(el, value);
        el.dispatchEvent(new Event('input', { bubbles: true }));
      }, text);
    await paste('Paste original text here...', 'a\n'.repeat(7100));
    await paste('Paste modified text here...', 'b\n'.repeat(7100));
    await page.getByRole('button', { name: 'Compute Diff' }).click();
    await waitText(page.locator('.error-box'), 'Command compute_diff not found');
    await page.getByText('Paste original and modified text, then click Compute Diff').waitFor();
    assert.equal(await page.getByRole('button', { name: 'Compute Diff' }).isEnabled(), true);
  });
});

describe('browser', () => {
  const PNG = 'iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mP8z8BQDwAEhQGAhKmMIQAAAABJRU5ErkJggg==';
  pageTest(
    'the URL rule holds on Navigate only; Navigate clears the image, Screenshot only the error',
    harness,
    {
      ...BASE,
      browser_navigate: [{ value: { success: true, title: 'Example', url: 'https://example.org', body_preview: null, screenshot_base64: null, error: null } }, { error: {} }],
      browser_screenshot: ok({ success: true, title: null, url: null, body_preview: null, screenshot_base64: PNG, error: null }),
    },
    async (page) => {
      await openTab(page, 'Browser');
      const url = page.locator('.browser-url');
      assert.equal(await url.inputValue(), h.hosts.home_page);
      assert.equal(await url.getAttribute('placeholder'), `Enter URL (e.g., ${h.hosts.home_page})`);
      await page.getByText('Enter a URL and click Navigate').waitFor();

      await url.fill('http://127.0.0.1');
      await url.press('Enter');
      await waitText(page.locator('.error-box'), 'Only HTTPS URLs and localhost are allowed for security reasons.');
      assert.equal((await calls(page, 'browser_navigate')).length, 0);

      await page.getByRole('button', { name: '📷 Screenshot' }).click();
      await page.getByAltText('Page screenshot').waitFor();
      assert.deepEqual((await calls(page, 'browser_screenshot'))[0].args, { url: 'http://127.0.0.1' });
      assert.equal(await page.locator('.error-box').count(), 0);
      assert.equal(await page.getByAltText('Page screenshot').getAttribute('src'), `data:image/png;base64,${PNG}`);

      await url.fill('  https://example.org  ');
      await page.getByRole('button', { name: 'Navigate' }).click();
      await waitText(page.locator('.page-title'), 'Example');
      assert.deepEqual((await calls(page, 'browser_navigate'))[0].args, { url: 'https://example.org' });
      assert.equal(await page.locator('.page-text').textContent(), 'Page title: Example');
      assert.equal(await page.getByAltText('Page screenshot').count(), 0);

      await page.getByRole('button', { name: '📷 Screenshot' }).click();
      await page.getByAltText('Page screenshot').waitFor();
      assert.equal(await page.locator('.page-title').textContent(), 'Example');

      await page.getByRole('button', { name: 'Navigate' }).click();
      await waitText(page.locator('.error-box'), 'Navigation failed');
      assert.equal(await page.locator('.page-title').count(), 0);
    },
  );

  // Each failure follows a page with a title, its text and a screenshot on screen: the error shows in
  // the error box and none of the earlier page stays.
  const result = (fields) => ({ success: true, title: null, url: null, body_preview: null, screenshot_base64: null, error: null, ...fields });
  const refused = (error) => ({ value: result({ success: false, error }) });
  const FAILURES = [
    ['a dead address', 'Navigate', 'https://dead.invalid', refused('net::ERR_NAME_NOT_RESOLVED at https://dead.invalid/'), 'net::ERR_NAME_NOT_RESOLVED at https://dead.invalid/'],
    ['a navigation refused without a reason', 'Navigate', 'https://dead.invalid', refused(null), 'Navigation failed'],
    ['a failed navigate call', 'Navigate', 'https://dead.invalid', { error: 'Join error: stopped' }, 'Join error: stopped'],
    ['a refused screenshot', '📷 Screenshot', 'file:///etc/passwd', refused('URL not allowed: only http, https and about:blank can be opened'), 'URL not allowed: only http, https and about:blank can be opened'],
    ['a screenshot refused without a reason', '📷 Screenshot', 'file:///etc/passwd', refused(null), 'Screenshot failed'],
    ['a failed screenshot call', '📷 Screenshot', 'file:///etc/passwd', { errorMessage: 'bridge closed' }, 'bridge closed'],
  ];
  for (const [name, button, target, answer, shown] of FAILURES) {
    pageTest(
      `${name} shows "${shown}" and clears the earlier page`,
      harness,
      {
        ...BASE,
        browser_navigate: [{ value: result({ title: 'Example', url: 'https://example.org' }) }, answer],
        browser_screenshot: [{ value: result({ screenshot_base64: PNG }) }, answer],
      },
      async (page) => {
        await openTab(page, 'Browser');
        const url = page.locator('.browser-url');
        await url.fill('https://example.org');
        await page.getByRole('button', { name: 'Navigate' }).click();
        await waitText(page.locator('.page-title'), 'Example');
        await page.getByRole('button', { name: '📷 Screenshot' }).click();
        await page.getByAltText('Page screenshot').waitFor();

        await url.fill(target);
        await page.getByRole('button', { name: button }).click();
        const box = page.locator('.error-box');
        await waitText(box, shown);
        assert.equal(await css(box, 'color'), 'rgb(252, 165, 165)');
        assert.equal(await css(box, 'backgroundColor'), 'rgb(59, 28, 28)');
        assert.equal(await page.locator('.page-title').count(), 0);
        assert.equal(await page.locator('.page-text').count(), 0);
        assert.equal(await page.getByAltText('Page screenshot').count(), 0);
        assert.equal(await page.getByText('Enter a URL and click Navigate').count(), 0);
        assert.ok(await page.getByRole('button', { name: 'Navigate' }).isEnabled());
        const sent = await calls(page, button === 'Navigate' ? 'browser_navigate' : 'browser_screenshot');
        assert.deepEqual(sent.at(-1).args, { url: target });
      },
    );
  }

  pageTest(
    'a screenshot answer with success and no image keeps the page and its image',
    harness,
    {
      ...BASE,
      browser_navigate: ok(result({ title: 'Example' })),
      browser_screenshot: [{ value: result({ screenshot_base64: PNG }) }, { value: result({}) }],
    },
    async (page) => {
      await openTab(page, 'Browser');
      await page.getByRole('button', { name: 'Navigate' }).click();
      await waitText(page.locator('.page-title'), 'Example');
      await page.getByRole('button', { name: '📷 Screenshot' }).click();
      await page.getByAltText('Page screenshot').waitFor();
      await page.getByRole('button', { name: '📷 Screenshot' }).click();
      await waitCalls(page, 'browser_screenshot', 2);
      await until(async () => page.getByRole('button', { name: '📷 Screenshot' }).isEnabled(), 'the second screenshot');
      assert.equal(await page.locator('.error-box').count(), 0);
      assert.equal(await page.locator('.page-title').textContent(), 'Example');
      assert.equal(await page.getByAltText('Page screenshot').getAttribute('src'), `data:image/png;base64,${PNG}`);
    },
  );
});

describe('settings', () => {
  const provider = (name, extra = {}) => ({
    name,
    provider: 'openai',
    api_base: 'https://api.openai.com/v1',
    api_key: '********',
    model: 'gpt-4o',
    max_tokens: 4096,
    temperature: 0.7,
    timeout_secs: 30,
    ...extra,
  });
  const CONFIG = {
    providers: [provider('main'), provider('spare', { provider: 'groq', api_key: '', model: 'llama' })],
    active: 'main',
    fallback_chain: ['main', 'spare'],
    system_prompt: 'You are VYR.',
    max_iterations: 50,
    auto_approve: false,
  };

  pageTest(
    'add, rename, test, remove and save a configuration',
    harness,
    {
      ...BASE,
      get_ai_config: ok(CONFIG),
      test_ai_connection: [
        { error: "Provider 'spare' not found in configuration" },
        { value: { success: true, provider_name: 'primary', model: 'gpt-4o', latency_ms: 42, message: 'Connected successfully (HTTP 200)' } },
      ],
      save_ai_config: [{ value: CONFIG }, { error: "active references provider 'x' which is not in providers list" }],
    },
    async (page) => {
      await openTab(page, 'Settings');
      const status = page.locator('.status-box');
      await waitText(status, 'Config loaded');
      const activeSelect = page.locator('.settings-section').first().locator('select');
      assert.deepEqual(await activeSelect.locator('option').allTextContents(), ['-- None --', 'main (openai / gpt-4o)', 'spare (groq / llama)']);
      assert.equal(await activeSelect.inputValue(), 'main');
      assert.deepEqual(await page.locator('.provider-info').allTextContents(), ['mainACTIVEOPENAIgpt-4o', 'spareGROQllama']);
      const editorBox = page.locator('.editor-box');
      const field = (label) => editorBox.locator('.form-field', { hasText: label }).locator('input, select');

      // Add: a blank name, then a used one, are refused with the editor left open.
      await page.getByRole('button', { name: '+ Add Provider' }).click();
      await waitText(editorBox.locator('h3'), 'Add New Provider');
      assert.equal(await field('API Base URL').inputValue(), 'https://api.openai.com/v1');
      await editorBox.getByRole('button', { name: 'Add' }).click();
      await waitText(status, 'Provider name is required');
      await field('Name *').fill('spare');
      await editorBox.getByRole('button', { name: 'Add' }).click();
      await waitText(status, 'Provider "spare" already exists');
      await field('Name *').fill('local');
      await field('Provider').selectOption('custom');
      assert.equal(await field('API Base URL').inputValue(), '');
      await field('Provider').selectOption('local');
      assert.equal(await field('API Base URL').inputValue(), 'http://localhost:11434/v1');
      assert.equal(await field('Model').inputValue(), 'gpt-4o');
      await field('Max Tokens').fill('');
      await field('Temperature').fill('1.5');
      await field('Timeout').fill('');
      await field('API Key').fill('sk-local');
      await editorBox.getByRole('button', { name: 'Add' }).click();
      await waitText(status, 'Provider "local" added (save to persist)');
      assert.equal(await editorBox.count(), 0);

      // Update: renaming to a blank or a used name is refused; renaming the active provider
      // renames it in `active` and the fallback chain.
      const card = (name) => page.locator('.provider-card', { has: page.locator('strong', { hasText: new RegExp(`^${name}$`) }) });
      await card('main').getByRole('button', { name: 'Edit' }).click();
      await waitText(editorBox.locator('h3'), 'Edit Provider: main');
      await field('Name *').fill('zzz');
      await card('spare').getByRole('button', { name: 'Edit' }).click();
      await waitText(editorBox.locator('h3'), 'Edit Provider: spare');
      assert.equal(await field('Name *').inputValue(), 'spare', 'the editor kept the other provider’s copy');
      await card('main').getByRole('button', { name: 'Edit' }).click();
      await waitText(editorBox.locator('h3'), 'Edit Provider: main');
      await field('Name *').fill('  ');
      await editorBox.getByRole('button', { name: 'Update' }).click();
      await waitText(status, 'Provider name is required');
      await field('Name *').fill('spare');
      await editorBox.getByRole('button', { name: 'Update' }).click();
      await waitText(status, 'Provider "spare" already exists');
      assert.equal(await editorBox.count(), 1);
      await field('Name *').fill('primary');
      await editorBox.getByRole('button', { name: 'Update' }).click();
      await waitText(status, 'Provider "primary" updated (save to persist)');
      assert.equal(await activeSelect.inputValue(), 'primary');
      assert.ok((await card('primary').textContent()).includes('ACTIVE'));
      assert.deepEqual(await page.locator('ol.chain li').allTextContents(), ['primary', 'spare']);

      // Test: a failed call is kept as a failed result; an answer as it came.
      await card('spare').getByRole('button', { name: 'Test' }).click();
      await waitText(status, "Test error: Provider 'spare' not found in configuration");
      assert.equal(await card('spare').locator('.test-line').textContent(), "FAIL -- 0ms -- Provider 'spare' not found in configuration");
      await card('primary').getByRole('button', { name: 'Test' }).click();
      await waitText(status, 'Connected to primary (42ms)');
      assert.equal(await card('primary').locator('.test-line').textContent(), 'OK -- 42ms -- Connected successfully (HTTP 200)');
      assert.deepEqual((await calls(page, 'test_ai_connection')).map((c) => c.args), [{ providerName: 'spare' }, { providerName: 'primary' }]);

      // Remove and the fallback checkbox.
      await card('spare').getByRole('button', { name: 'Remove' }).click();
      await waitText(status, 'Provider "spare" removed (save to persist)');
      assert.deepEqual(await page.locator('ol.chain li').allTextContents(), ['primary']);
      await card('local').getByRole('checkbox').check();
      await card('primary').getByRole('checkbox').uncheck();
      assert.deepEqual(await page.locator('ol.chain li').allTextContents(), ['local']);

      // Advanced settings, then Save: numbers stay numbers and the flag a boolean.
      const advanced = page.locator('.settings-section', { hasText: 'Advanced Settings' });
      await advanced.locator('.form-field', { hasText: 'Max Iterations' }).locator('input').fill('12');
      await advanced.locator('select').selectOption({ label: 'Yes -- run autonomously' });
      await page.getByRole('button', { name: 'Save Config' }).click();
      await waitText(status, 'Config saved successfully');
      assert.equal(await activeSelect.inputValue(), 'primary', "the save's answer replaced the page's copy");
      const { config } = (await calls(page, 'save_ai_config'))[0].args;
      assert.deepEqual(config, {
        providers: [
          provider('primary'),
          {
            name: 'local',
            provider: 'local',
            api_base: 'http://localhost:11434/v1',
            api_key: 'sk-local',
            model: 'gpt-4o',
            max_tokens: 0,
            temperature: 1.5,
            timeout_secs: 0,
          },
        ],
        active: 'primary',
        fallback_chain: ['local'],
        system_prompt: 'You are VYR.',
        max_iterations: 12,
        auto_approve: true,
      });
      await page.getByRole('button', { name: 'Save Config' }).click();
      await waitText(status, "Error saving: active references provider 'x' which is not in providers list");
      assert.equal(await activeSelect.inputValue(), 'primary', 'the page copy changed on a failed save');
    },
  );

  pageTest(
    'an empty configuration; leaving the tab drops unsaved changes',
    harness,
    { ...BASE, get_ai_config: ok({ ...CONFIG, providers: [], active: '', fallback_chain: [] }) },
    async (page) => {
      await openTab(page, 'Settings');
      const empty = page.getByText('No providers configured. Click "Add Provider" to get started.');
      await empty.waitFor();
      await page.getByText('No providers configured. Add a provider first.').waitFor();
      await page.getByText('None selected').waitFor();
      assert.equal(await page.locator('.settings-section', { hasText: 'Auto-Approve' }).locator('select').inputValue(), 'false');

      await page.getByRole('button', { name: '+ Add Provider' }).click();
      assert.equal(await empty.count(), 0, 'the empty text shows beside the open editor');
      await page.locator('.editor-box .form-field', { hasText: 'Name *' }).locator('input').fill('p');
      await page.locator('.editor-box').getByRole('button', { name: 'Add' }).click();
      await waitText(page.locator('.status-box'), 'Provider "p" added (save to persist)');
      await openTab(page, 'Chat');
      await openTab(page, 'Settings');
      await empty.waitFor();
      assert.equal((await calls(page, 'get_ai_config')).length, 2);
      assert.equal((await calls(page, 'save_ai_config')).length, 0);
    },
  );

  pageTest('while loading, then a failed load', harness, { ...BASE, get_ai_config: [{ hold: true }] }, async (page) => {
    await openTab(page, 'Settings');
    await waitText(page.locator('.settings .empty'), 'Loading AI config...');
    await page.evaluate(() => window.__mock.settle({ error: 'boom' }));
    await waitText(page.locator('.settings .empty'), 'Failed to load config: Error loading config: boom');
  });
});

