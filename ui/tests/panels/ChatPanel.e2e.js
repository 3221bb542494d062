// The Chat tab in Debian's chromium, with a scripted mock of the native bridge (support/harness.js).
// Run through CTest (it sets where the built page is).
import assert from 'node:assert/strict';
import { describe } from 'node:test';
import { BASE, calls, css, ok, openTab, pageTest, until, useHarness, waitText } from '../support/harness.js';

const harness = useHarness();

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
