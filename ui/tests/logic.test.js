import { describe, expect, test } from 'vitest';
import {
  DIFF_CELL_BUDGET,
  TERMINAL_MAX_CHARS,
  TERMINAL_MAX_LINES,
  appendChunk,
  appendCommand,
  boundScrollback,
  computeLineDiff,
  countEnabled,
  crlfOnly,
  cutStepOutput,
  editorLines,
  exampleLabel,
  fileText,
  historyGoal,
  isAllowedUrl,
  iterationLimit,
  removeProvider,
  toggleFallback,
  updateProvider,
} from '../src/logic.js';
import { numbered } from './support/lines.js';

const H = (content) => ({ kind: 'header', content });
const C = (content) => ({ kind: 'context', content });
const A = (content) => ({ kind: 'add', content });
const R = (content) => ({ kind: 'remove', content });

describe('computeLineDiff', () => {
  test.each([
    ['one line against two', 'a', 'a\nb', [H('@@ -1,1 +1,2 @@'), C('a'), A('b')], 1, 0],
    ['swapped lines: a tie steps the modified side back', 'a\nb', 'b\na', [H('@@ -1,2 +1,2 @@'), R('a'), C('b'), A('a')], 1, 1],
    ['empty original is one empty line', '', 'x', [H('@@ -1,1 +1,1 @@'), R(''), A('x')], 1, 1],
    ['a final newline is a last empty line', 'a\nb\n', 'a\nb', [H('@@ -1,3 +1,2 @@'), C('a'), C('b'), R('')], 0, 1],
    ['equal texts', 'a', 'a', [H('@@ -1,1 +1,1 @@'), C('a')], 0, 0],
  ])('%s', (_name, original, modified, lines, added, removed) => {
    expect(computeLineDiff(original, modified)).toEqual({ lines, added, removed });
  });

  test('a repeated line is matched once per occurrence', () => {
    const { lines } = computeLineDiff('x\ny\nx', 'x\nx');
    expect(lines.slice(1)).toEqual([C('x'), R('y'), C('x')]);
  });

  test('refuses a table over the cell budget instead of allocating it', () => {
    const side = Math.ceil(Math.sqrt(DIFF_CELL_BUDGET));
    const big = 'l\n'.repeat(side);
    expect(() => computeLineDiff(big, big)).toThrow(/too large/);
  });
});

describe('iterationLimit', () => {
  test.each([
    ['0', 50],
    ['abc', 50],
    ['', 50],
    ['-5', 1],
    ['500', 200],
    ['200', 200],
    ['1', 1],
    ['7', 7],
    ['7abc', 7],
  ])('%j gives %i', (text, limit) => {
    expect(iterationLimit(text)).toBe(limit);
  });
});

describe('isAllowedUrl', () => {
  test.each(['https://x', 'http://localhost', 'http://localhost:8080/x'])('allows %s', (url) => {
    expect(isAllowedUrl(url)).toBe(true);
  });
  test.each(['https://', 'HTTPS://x', 'http://127.0.0.1', 'http://localhost.evil.com', 'http://localhostx', 'http://example.com'])(
    'refuses %s',
    (url) => {
      expect(isAllowedUrl(url)).toBe(false);
    },
  );
});

describe('cuts', () => {
  test.each([
    ['step output', cutStepOutput, 1000, '\n... (truncated)'],
    ['example label', exampleLabel, 40, '...'],
    ['history goal', historyGoal, 50, '...'],
  ])('%s: %i characters show whole, one more is cut', (_name, cut, limit, tail) => {
    const exact = 'x'.repeat(limit);
    expect(cut(exact)).toBe(exact);
    expect(cut(`${exact}y`)).toBe(exact + tail);
  });

  test('the example labels: the first shows whole, the second is cut at 40', () => {
    expect(exampleLabel('List all files in the default workspace')).toBe('List all files in the default workspace');
    expect(exampleLabel('Execute a Python script that prints "Hello World"')).toBe(
      'Execute a Python script that prints "Hel...',
    );
  });
});

// A file's text through the editor: its breaks as the text area gives them, and as written back.
describe('line breaks', () => {
  test.each([
    ['all CR LF', 'SELECT 1\r\nFROM dual;\r\n', true, 'SELECT 1\nFROM dual;\n'],
    ['one CR LF, no final break', 'a\r\nb', true, 'a\nb'],
    ['all LF', 'a\nb\n', false, 'a\nb\n'],
    ['CR LF and a lone LF', 'a\r\nb\n', false, 'a\nb\n'],
    ['CR LF and a lone CR', 'a\r\nb\rc', false, 'a\nb\nc'],
    ['a CR before a CR LF', 'a\r\r\nb', false, 'a\n\nb'],
    ['no break', 'abc', false, 'abc'],
    ['empty', '', false, ''],
  ])('%s', (_name, content, crlf, editor) => {
    expect(crlfOnly(content)).toBe(crlf);
    expect(editorLines(content)).toBe(editor);
    expect(fileText(editor, crlf)).toBe(crlf ? content : editor);
  });
});

describe('countEnabled', () => {
  test.each([
    [true, 1],
    ['true', 0],
    [1, 0],
    [undefined, 0],
  ])('sandbox enabled %j counts %i', (enabled, count) => {
    const block = enabled === undefined ? {} : { enabled };
    expect(countEnabled({ sandbox: block })).toBe(count);
  });

  test('an absent block and a null block count nothing; keys outside the eight are ignored', () => {
    expect(countEnabled({ git: null, cloud: { enabled: true }, runtimes: { enabled: true } })).toBe(0);
  });

  test('the status command answer counts six of eight', () => {
    const on = { enabled: true };
    const caps = { sandbox: on, terminal: on, git: on, docker: { ...on, version: null }, browser: on, oracle: on, cloud: {}, runtimes: {} };
    expect(countEnabled(caps)).toBe(6);
  });
});

describe('terminal scrollback', () => {
  const L = TERMINAL_MAX_LINES;
  const C = TERMINAL_MAX_CHARS;
  test.each([
    ['empty', '', ''],
    ['a few lines, the last one open', 'a\nb\n$ ', 'a\nb\n$ '],
    ['exactly the line bound, ended', numbered(L), numbered(L)],
    ['exactly the line bound, the last line open', `${numbered(L - 1)}$ `, `${numbered(L - 1)}$ `],
    ['one line past the line bound, ended', numbered(L + 1), numbered(L, { from: 2 })],
    ['one line past the line bound, the last line open', `${numbered(L)}$ `, `${numbered(L - 1, { from: 2 })}$ `],
    ['empty lines count', '\n'.repeat(L + 5), '\n'.repeat(L)],
    ['far past the line bound, short lines: the lines bind', numbered(3 * L), numbered(L, { from: 2 * L + 1 })],
    ['exactly the character bound', 'x'.repeat(C), 'x'.repeat(C)],
    ['past the character bound, long lines: the characters bind', numbered(L + 1, { width: 200 }), numbered(5000, { from: 5002, width: 200 })],
    ['one line longer than the character bound keeps its end', `${'a'.repeat(C)}bcd`, `${'a'.repeat(C - 3)}bcd`],
    ['a cut through a surrogate pair drops its half', `${'😀'.repeat(C / 2 + 1)}z`, `${'😀'.repeat(C / 2 - 1)}z`],
  ])('%s', (_name, text, kept) => {
    const got = boundScrollback(text);
    expect(got.length).toBe(kept.length);
    expect(got === kept).toBe(true);
  });

  test('a chunk the output already ends with is not appended, even at the bounds', () => {
    const full = numbered(L);
    expect(appendChunk(full, numbered(3, { from: L - 2 }))).toBe(full);
    expect(appendChunk('ab', 'ab')).toBe('ab');
    expect(appendChunk('ab', '')).toBe('ab');
    expect(appendChunk('ab', undefined)).toBe('ab');
    expect(appendChunk('ab', 'c')).toBe('abc');
  });

  test('appended output and the echoed command are bounded like any output', () => {
    expect(appendChunk(numbered(L), numbered(2, { from: L + 1 }))).toBe(numbered(L, { from: 3 }));
    expect(appendChunk('$ ', 'y'.repeat(C + 10))).toBe('y'.repeat(C));
    expect(appendCommand(numbered(L), 'ls')).toBe(`${numbered(L - 1, { from: 2 })}ls\n`);
    expect(appendCommand('x'.repeat(C), 'ls')).toBe(`${'x'.repeat(C - 3)}ls\n`);
  });
});

// Three providers, `b` active, `a` and `b` in the chain; frozen so that a helper writing into its
// input fails here rather than in a React render.
const deepFreeze = (v) => {
  if (v && typeof v === 'object') Object.values(Object.freeze(v)).forEach(deepFreeze);
  return v;
};
const P = (name, model = 'm') => ({ name, provider: 'openai', model });
const CONFIG = deepFreeze({
  providers: [P('a'), P('b'), P('c')],
  active: 'b',
  fallback_chain: ['a', 'b'],
  system_prompt: 's',
});
const names = (config) => config.providers.map((p) => p.name);

describe('updateProvider', () => {
  test.each([
    ['renaming the active provider renames it in active and the chain', 'b', P('x'), ['a', 'x', 'c'], 'x', ['a', 'x']],
    ['renaming a provider outside the chain changes neither', 'c', P('x'), ['a', 'b', 'x'], 'b', ['a', 'b']],
    ['keeping the name replaces the entry in place', 'a', P('a', 'new'), ['a', 'b', 'c'], 'b', ['a', 'b']],
  ])('%s', (_name, original, entry, providers, active, chain) => {
    const { ok, config, status } = updateProvider(CONFIG, original, entry);
    expect(ok).toBe(true);
    expect(status).toBe(`Provider "${entry.name}" updated (save to persist)`);
    expect(names(config)).toEqual(providers);
    expect(config.providers[providers.indexOf(entry.name)]).toBe(entry);
    expect(config.active).toBe(active);
    expect(config.fallback_chain).toEqual(chain);
    expect(config.system_prompt).toBe('s');
  });

  test.each([
    ['', 'Provider name is required'],
    ['   ', 'Provider name is required'],
    ['a', 'Provider "a" already exists'],
  ])('the name %j is refused and the configuration returned as it was', (name, status) => {
    expect(updateProvider(CONFIG, 'b', P(name))).toEqual({ ok: false, config: CONFIG, status });
  });
});

describe('removeProvider', () => {
  test.each([
    ['the active provider: active is cleared and the chain drops it', 'b', ['a', 'c'], '', ['a']],
    ['a provider in the chain only', 'a', ['b', 'c'], 'b', ['b']],
    ['a provider in neither', 'c', ['a', 'b'], 'b', ['a', 'b']],
  ])('%s', (_name, name, providers, active, chain) => {
    const { ok, config, status } = removeProvider(CONFIG, name);
    expect(ok).toBe(true);
    expect(status).toBe(`Provider "${name}" removed (save to persist)`);
    expect(names(config)).toEqual(providers);
    expect(config.active).toBe(active);
    expect(config.fallback_chain).toEqual(chain);
  });
});

describe('toggleFallback', () => {
  test.each([
    ['appends an absent name at the end', 'c', ['a', 'b', 'c']],
    ['takes a present name out, keeping the order of the rest', 'a', ['b']],
  ])('%s', (_name, name, chain) => {
    const config = toggleFallback(CONFIG, name);
    expect(config.fallback_chain).toEqual(chain);
    expect(config.providers).toBe(CONFIG.providers);
    expect(config.active).toBe('b');
  });

  test('toggling twice gives the chain back', () => {
    expect(toggleFallback(toggleFallback(CONFIG, 'c'), 'c').fallback_chain).toEqual(['a', 'b']);
  });
});
