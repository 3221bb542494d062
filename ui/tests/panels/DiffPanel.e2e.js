// The Diff tab in Debian's chromium, with a scripted mock of the native bridge (support/harness.js).
// Run through CTest (it sets where the built page is).
import assert from 'node:assert/strict';
import { describe } from 'node:test';
import { BASE, RED, calls, css, openTab, pageTest, until, useHarness, waitCalls, waitText } from '../support/harness.js';

const harness = useHarness();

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
