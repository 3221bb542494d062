// Writes a PNG of each tab, filled with sample answers, for a person to look at (not a test).
//   VYR_UI_DIST=… VYR_UI_MANIFEST=… VYR_PAGE_HOSTS_FILE=… node tests/screenshots.js OUT_DIR
// The three paths are those of a CMake build folder: build/<dir>/ui/{dist,page-manifest.json,page-hosts.json}.
import { mkdirSync } from 'node:fs';
import { join } from 'node:path';
import { CAPABILITIES, openPage, openTab, startHarness, until } from './support/harness.js';

const out = process.argv[2] ?? '.';
mkdirSync(out, { recursive: true });

const SCRIPT = {
  get_capabilities: [{ value: CAPABILITIES }],
  ai_chat: [{ value: 'The GL_PERIOD_STATUSES table holds the open and closed state of every period.\nAsk me for a query.' }],
  execute_goal_command: [
    {
      value: {
        goal: 'List all files in the default workspace',
        status: 'completed',
        steps: [
          { step_number: 1, description: '', tool: 'list_files', output: 'notes.md\nsrc/\nreport.sql', success: true },
          { step_number: 2, description: '', tool: 'read_file', output: 'ERROR: File not found: plan.md', success: false },
        ],
        final_answer: 'The workspace holds notes.md, report.sql and the folder src.',
        tokens_used: 0,
        execution_time_ms: 1840,
      },
    },
  ],
  list_files: [
    {
      value: {
        count: 4,
        files: [
          { name: 'notes.md', relative_path: 'notes.md', is_directory: false },
          { name: 'src', relative_path: 'src', is_directory: true },
          { name: 'report.sql', relative_path: 'report.sql', is_directory: false },
          { name: 'docs', relative_path: 'docs', is_directory: true },
        ],
      },
    },
  ],
  read_file: [{ value: { content: 'SELECT period_name, closing_status\n  FROM gl_period_statuses\n WHERE application_id = 101;\n' } }],
  start_session: [{ value: { session_id: 'term_4f2a9c1e' } }],
  get_session_output: [{ value: { output: 'user@halden:~$ ' } }],
  browser_navigate: [{ value: { success: true, title: 'Halden' } }],
  get_ai_config: [
    {
      value: {
        providers: [
          { name: 'OpenAI Pro', provider: 'openai', api_base: 'https://api.openai.com/v1', api_key: '********', model: 'gpt-4o', max_tokens: 4096, temperature: 0.7, timeout_secs: 30 },
          { name: 'Local', provider: 'local', api_base: 'http://localhost:11434/v1', api_key: '', model: 'llama3', max_tokens: 2048, temperature: 0.2, timeout_secs: 60 },
        ],
        active: 'OpenAI Pro',
        fallback_chain: ['Local'],
        system_prompt: 'You are VYR, an Oracle ERP AI Assistant.',
        max_iterations: 50,
        auto_approve: false,
      },
    },
  ],
};

const h = await startHarness();
try {
  const page = await openPage(h, SCRIPT);
  const shot = (name) => page.screenshot({ path: join(out, `page-${name}.png`) });

  await until(async () => (await page.locator('.caps-header').count()) === 1, 'the capabilities bar');
  await shot('start');
  const chat = page.getByPlaceholder('Type a message... (Enter to send, Shift+Enter for newline)');
  await chat.fill('Which table holds the GL period status?');
  await chat.press('Enter');
  await until(async () => (await page.locator('.bubble').count()) === 2, 'the reply');
  await page.locator('.caps-header').click();
  await shot('chat');
  await page.locator('.caps-header').click();

  await openTab(page, 'Agents');
  await page.locator('.chip').first().click();
  await page.getByRole('button', { name: 'Execute Goal' }).click();
  await page.locator('.final-answer').waitFor();
  await shot('agents');

  await openTab(page, 'Files');
  await page.locator('.file-row', { hasText: 'report.sql' }).click();
  await page.locator('textarea.editor').waitFor();
  await page.locator('textarea.editor').press('End');
  await page.locator('textarea.editor').type('-- checked');
  await shot('files');
  await page.evaluate(() => window.__mock.script('read_file', [{ error: 'stream did not contain valid UTF-8' }]));
  await page.locator('.file-row', { hasText: 'notes.md' }).click();
  await page.getByText('Error reading file: stream did not contain valid UTF-8').waitFor();
  await shot('files-unreadable');

  await openTab(page, 'Terminal');
  await page.getByText('Session started: term_4f2a9c1e').waitFor();
  await shot('terminal');

  await openTab(page, 'Diff');
  await page.getByPlaceholder('Paste original text here...').fill('SELECT *\nFROM gl_periods\nWHERE 1 = 1');
  await page.getByPlaceholder('Paste modified text here...').fill('SELECT period_name\nFROM gl_periods\nWHERE 1 = 1\nORDER BY 1');
  await page.getByRole('button', { name: 'Compute Diff' }).click();
  await page.locator('.diff-line').first().waitFor();
  await shot('diff');

  await openTab(page, 'Browser');
  await page.getByRole('button', { name: 'Navigate' }).click();
  await page.locator('.page-title').waitFor();
  await shot('browser');
  // A refused call of `command` for `target`, made with `button`: the tab shows `error` alone.
  const refused = async (command, button, target, error, name) => {
    await page.evaluate(([cmd, text]) => window.__mock.script(cmd, [{ value: { success: false, error: text } }]), [command, error]);
    await page.locator('.browser-url').fill(target);
    await page.getByRole('button', { name: button }).click();
    await page.getByText(error).waitFor();
    await shot(name);
  };
  await refused('browser_screenshot', '📷 Screenshot', 'file:///etc/passwd', 'URL not allowed: only http, https and about:blank can be opened', 'browser-screenshot-refused');
  await refused('browser_navigate', 'Navigate', 'https://erp.invalid', 'net::ERR_NAME_NOT_RESOLVED at https://erp.invalid/', 'browser-navigate-failed');

  await openTab(page, 'Settings');
  await page.getByText('Config loaded').waitFor();
  await page.getByRole('button', { name: 'Edit' }).first().click();
  await shot('settings');
  await page.context().close();
} finally {
  await h.close();
}
console.log(`screenshots written to ${out}`);
