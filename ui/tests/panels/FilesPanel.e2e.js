// The Files tab in Debian's chromium, with a scripted mock of the native bridge (support/harness.js).
// Run through CTest (it sets where the built page is).
import assert from 'node:assert/strict';
import { describe } from 'node:test';
import { BASE, calls, css, ok, openTab, pageTest, useHarness, waitText } from '../support/harness.js';

const harness = useHarness();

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
      // The earlier failure of a.md is forgotten: it shows loaded, as any file read well.
      assert.equal(await save.textContent(), 'Saved');
      assert.ok(await save.isDisabled());
      assert.deepEqual(await page.locator('.statusbar span').allTextContents(), ['a.md', '1 lines', 'a.md']);
      assert.equal(await page.locator('.statusbar-failed').count(), 0);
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

  // A file's line breaks through the editor, whose text area gives back LF: typing a character and
  // deleting it leaves the file unchanged (Ctrl+S writes nothing); the keys typed at the end of the
  // text, then Ctrl+S, write `written`. Only a file whose every break is CR LF is written with CR LF.
  const BREAKS = [
    ['a CR LF file keeps CR LF', 'SELECT 1\r\nFROM dual;\r\n', ['x'], 'SELECT 1\r\nFROM dual;\r\nx'],
    ['a break typed into a CR LF file is CR LF', 'SELECT 1\r\nFROM dual;', ['Enter', 'x'], 'SELECT 1\r\nFROM dual;\r\nx'],
    ['an LF file keeps LF', 'SELECT 1\nFROM dual;\n', ['Enter', 'x'], 'SELECT 1\nFROM dual;\n\nx'],
    ['a file of CR LF and LF is written with LF', 'a\r\nb\n', ['x'], 'a\nb\nx'],
    ['a break typed into a file without one is LF', 'abc', ['Enter', 'x'], 'abc\nx'],
  ];
  for (const [name, content, keys, written] of BREAKS) {
    pageTest(
      name,
      harness,
      {
        ...BASE,
        list_files: ok({ count: 1, files: [entry('q.sql', false)] }),
        read_file: ok({ content, file_path: 'q.sql', size_bytes: content.length, total_lines: 2 }),
        write_file: ok({ success: true }),
      },
      async (page) => {
        await openTab(page, 'Files');
        await page.locator('.file-row', { hasText: 'q.sql' }).click();
        const status = page.locator('.statusbar-text');
        await waitText(status, 'q.sql');
        const save = page.locator('.files-editor .toolbar button');
        const editor = page.locator('textarea.editor');
        await editor.press('Control+End');
        await page.keyboard.type('x');
        await waitText(save, 'Save •');
        await page.keyboard.press('Backspace');
        await waitText(save, 'Saved');
        assert.ok(await save.isDisabled());
        await page.keyboard.press('Control+s');
        assert.equal(await status.textContent(), 'q.sql');

        for (const key of keys) await page.keyboard.press(key);
        await waitText(save, 'Save •');
        await page.keyboard.press('Control+s');
        await waitText(status, 'Saved q.sql');
        const writes = await calls(page, 'write_file');
        assert.equal(writes.length, 1);
        assert.deepEqual(writes[0].args, { workspaceId: 'default', filePath: 'q.sql', content: written });
        assert.equal(await save.textContent(), 'Saved');
      },
    );
  }
});
