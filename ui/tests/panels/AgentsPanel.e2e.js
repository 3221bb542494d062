// The Agents tab in Debian's chromium, with a scripted mock of the native bridge (support/harness.js).
// Run through CTest (it sets where the built page is).
import assert from 'node:assert/strict';
import { describe } from 'node:test';
import { BASE, RED, calls, css, ok, openTab, pageTest, until, useHarness, waitCalls, waitText } from '../support/harness.js';

const harness = useHarness();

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
      `Navigate to ${harness().hosts.home_page} and extract the page title`.slice(0, 40) + '...',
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
