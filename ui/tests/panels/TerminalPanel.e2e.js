// The Terminal tab in Debian's chromium, with a scripted mock of the native bridge (support/harness.js).
// Run through CTest (it sets where the built page is).
import assert from 'node:assert/strict';
import { describe } from 'node:test';
import { BASE, GREEN, calls, css, ok, openTab, pageTest, until, useHarness, waitCalls, waitText } from '../support/harness.js';
import { numbered } from '../support/lines.js';

const harness = useHarness();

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

  // The output's text as shown, and whether its last line is in view.
  const shown = (page) =>
    page.locator('.terminal-output').evaluate((el) => ({
      text: el.textContent,
      atBottom: el.scrollTop + el.clientHeight >= el.scrollHeight - 1,
    }));

  pageTest(
    'the output keeps its last 10,000 lines and at most its last 1,000,000 characters',
    harness,
    {
      ...BASE,
      start_session: ok({ session_id: 'term_1a2b3c4d' }),
      get_session_output: [output('')],
    },
    async (page) => {
      await openTab(page, 'Terminal');
      await waitText(page.locator('.terminal-output'), 'Session started: term_1a2b3c4d\n$ ');

      // 12,000 short lines: the lines bind; the session's first lines are gone.
      await page.evaluate(`window.__mock.script('get_session_output', [
        { value: { output: (${numbered})(12000) } }, { value: { output: '' } }])`);
      await page.clock.runFor(2000);
      await until(async () => (await shown(page)).text.endsWith('\n12000\n'), 'the 12,000th line');
      let view = await shown(page);
      assert.equal(view.text, numbered(10000, { from: 2001 }));
      assert.ok(view.atBottom, 'the last line is in view');

      // 6,000 more lines of 300 characters: the characters bind, the last lines whole.
      await page.evaluate(`window.__mock.script('get_session_output', [
        { value: { output: (${numbered})(6000, { from: 12001, width: 300 }) } }, { value: { output: '' } }])`);
      await page.clock.runFor(2000);
      await until(async () => (await shown(page)).text.endsWith('.18000\n'), 'the 18,000th line');
      view = await shown(page);
      assert.equal(view.text.length, 1_000_000);
      assert.equal(view.text, (numbered(10000, { from: 2001 }) + numbered(6000, { from: 12001, width: 300 })).slice(-1_000_000));
      assert.ok(view.text.endsWith(numbered(3333, { from: 14668, width: 300 })));
      assert.ok(view.atBottom, 'the last line is in view');
    },
    { clock: true },
  );

  pageTest(
    '`seq 1 300000` shows its last line',
    harness,
    {
      ...BASE,
      start_session: ok({ session_id: 'term_1a2b3c4d' }),
      get_session_output: [output('')],
      send_input: ok('Sent 12 bytes to session term_1a2b3c4d'),
    },
    async (page) => {
      await openTab(page, 'Terminal');
      await waitText(page.locator('.terminal-output'), 'Session started: term_1a2b3c4d\n$ ');
      // The program's 1,988,895 characters arrive over three polls, cut wherever the reads fell;
      // the prompt comes after them.
      await page.evaluate(`(() => {
        const all = (${numbered})(300000);
        const cut = [0, 700001, 1400003, all.length];
        const chunks = [0, 1, 2].map((i) => ({ value: { output: all.slice(cut[i], cut[i + 1]) } }));
        window.__mock.script('get_session_output', [...chunks, { value: { output: '$ ' } }, { value: { output: '' } }]);
      })()`);
      const input = page.getByPlaceholder('$ Type a command...');
      await input.fill('seq 1 300000');
      await input.press('Enter');
      await waitCalls(page, 'get_session_output', 1);
      for (let polls = 2; polls <= 4; polls++) {
        await page.clock.runFor(2000);
        await waitCalls(page, 'get_session_output', polls);
      }
      await until(async () => (await shown(page)).text.endsWith('\n300000\n$ '), 'the last line and the prompt');
      const view = await shown(page);
      assert.equal(view.text, `${numbered(9999, { from: 290002 })}$ `);
      assert.ok(view.atBottom, 'the last line is in view');
    },
    { clock: true },
  );
});
