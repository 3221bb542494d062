// The Browser tab in Debian's chromium, with a scripted mock of the native bridge (support/harness.js).
// Run through CTest (it sets where the built page is).
import assert from 'node:assert/strict';
import { describe } from 'node:test';
import { BASE, calls, css, ok, openTab, pageTest, until, useHarness, waitCalls, waitText } from '../support/harness.js';

const harness = useHarness();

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
      assert.equal(await url.inputValue(), harness().hosts.home_page);
      assert.equal(await url.getAttribute('placeholder'), `Enter URL (e.g., ${harness().hosts.home_page})`);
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
  // the error box and none of the earlier page stays. An address the rule refuses (answer null) is
  // never sent.
  const result = (fields) => ({ success: true, title: null, url: null, body_preview: null, screenshot_base64: null, error: null, ...fields });
  const refused = (error) => ({ value: result({ success: false, error }) });
  const FAILURES = [
    ['an address the rule refuses', 'Navigate', 'http://127.0.0.1', null, 'Only HTTPS URLs and localhost are allowed for security reasons.'],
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
        browser_navigate: [{ value: result({ title: 'Example', url: 'https://example.org' }) }, answer].filter(Boolean),
        browser_screenshot: [{ value: result({ screenshot_base64: PNG }) }, answer].filter(Boolean),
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
        if (answer === null) assert.deepEqual(sent.map((c) => c.args.url), ['https://example.org']);
        else assert.deepEqual(sent.at(-1).args, { url: target });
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
