// The Settings tab (with its provider editor) in Debian's chromium, with a scripted mock of the native bridge (support/harness.js).
// Run through CTest (it sets where the built page is).
import assert from 'node:assert/strict';
import { describe } from 'node:test';
import { BASE, calls, ok, openTab, pageTest, useHarness, waitText } from '../support/harness.js';

const harness = useHarness();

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
