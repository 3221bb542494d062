// The page's rules as pure functions: no React, no bridge, no clock.

// ---------------------------------------------------------------------------------------------
// Line diff

// Largest (n + 1) × (m + 1) table computeLineDiff fills; past it the diff throws rather than let
// the page process run out of memory.
export const DIFF_CELL_BUDGET = 50_000_000;

// Longest-common-subsequence line diff of `original` against `modified`, both cut at each "\n" (an
// empty text is one empty line). Returns { lines: [{ kind, content }], added, removed }; the first
// line is the header "@@ -1,{n} +1,{m} @@", then "remove", "add" and "context" lines. Ties in the
// table step the modified side back. Throws when the table would exceed DIFF_CELL_BUDGET cells.
export function computeLineDiff(original, modified) {
  const a = original.split('\n');
  const b = modified.split('\n');
  const n = a.length;
  const m = b.length;
  if ((n + 1) * (m + 1) > DIFF_CELL_BUDGET) {
    throw new Error(`Texts too large to compare (${n} × ${m} lines)`);
  }
  const dp = new Array(n + 1);
  dp[0] = new Uint32Array(m + 1);
  for (let i = 1; i <= n; i++) {
    const row = new Uint32Array(m + 1);
    const prev = dp[i - 1];
    const line = a[i - 1];
    for (let j = 1; j <= m; j++) {
      row[j] = line === b[j - 1] ? prev[j - 1] + 1 : Math.max(prev[j], row[j - 1]);
    }
    dp[i] = row;
  }

  const common = [];
  let i = n;
  let j = m;
  while (i > 0 && j > 0) {
    if (a[i - 1] === b[j - 1]) {
      common.push(a[i - 1]);
      i--;
      j--;
    } else if (dp[i - 1][j] > dp[i][j - 1]) {
      i--;
    } else {
      j--;
    }
  }
  common.reverse();

  const lines = [{ kind: 'header', content: `@@ -1,${n} +1,${m} @@` }];
  let added = 0;
  let removed = 0;
  let p = 0;
  let q = 0;
  for (const line of common) {
    while (p < n && a[p] !== line) {
      lines.push({ kind: 'remove', content: a[p++] });
      removed++;
    }
    while (q < m && b[q] !== line) {
      lines.push({ kind: 'add', content: b[q++] });
      added++;
    }
    if (p < n && q < m) {
      lines.push({ kind: 'context', content: line });
      p++;
      q++;
    }
  }
  for (; p < n; p++, removed++) lines.push({ kind: 'remove', content: a[p] });
  for (; q < m; q++, added++) lines.push({ kind: 'add', content: b[q] });
  return { lines, added, removed };
}

// ---------------------------------------------------------------------------------------------
// Agents

export const DEFAULT_ITERATIONS = 50;
export const HISTORY_LIMIT = 15;
export const STEP_OUTPUT_LIMIT = 1000;

// The goal loop's iteration limit from the field's text: the integer at its start, clamped to
// 1..200; no integer, or 0, gives 50.
export function iterationLimit(text) {
  const n = parseInt(text, 10);
  if (Number.isNaN(n) || n === 0) return DEFAULT_ITERATIONS;
  return Math.min(200, Math.max(1, n));
}

// A step's output as shown: at most 1000 characters, then "\n... (truncated)" when cut.
export function cutStepOutput(output) {
  const text = output ?? '';
  return text.length > STEP_OUTPUT_LIMIT ? `${text.slice(0, STEP_OUTPUT_LIMIT)}\n... (truncated)` : text;
}

// An example goal's button label: its first 40 characters, then "..." when longer.
export function exampleLabel(goal) {
  return goal.length > 40 ? `${goal.slice(0, 40)}...` : goal;
}

// A history entry's goal as shown: its first 50 characters, then "..." when longer.
export function historyGoal(goal) {
  return goal.length > 50 ? `${goal.slice(0, 50)}...` : goal;
}

// The history with `entry` in front, keeping the newest 15.
export function pushHistory(history, entry) {
  return [entry, ...history].slice(0, HISTORY_LIMIT);
}

// The badge of a goal status: its text and colours.
export function statusBadge(status) {
  switch (status) {
    case 'completed':
      return { text: 'COMPLETED', background: '#065f46', color: '#6ee7b7' };
    case 'max_iterations_reached':
      return { text: 'MAX ITERATIONS', background: '#78350f', color: '#fbbf24' };
    case 'error':
      return { text: 'ERROR', background: '#7f1d1d', color: '#fca5a5' };
    default:
      return { text: String(status ?? '').toUpperCase(), background: '#1e293b', color: '#94a3b8' };
  }
}

// ---------------------------------------------------------------------------------------------
// Browser

// The addresses Navigate accepts (case-sensitive): https with something after the scheme, or
// http on localhost with an optional port and path.
export const URL_RULE = /^https:\/\/.+|^http:\/\/localhost(:\d+)?(\/.*)?$/;

// True when Navigate may load `url` (already trimmed).
export function isAllowedUrl(url) {
  return URL_RULE.test(url);
}

// ---------------------------------------------------------------------------------------------
// Capabilities

// The capability cards in order: answer key, icon, label.
export const CAPABILITY_CARDS = [
  { key: 'sandbox', icon: '⚡', label: 'Sandbox' },
  { key: 'terminal', icon: '⌨️', label: 'Terminal' },
  { key: 'git', icon: '📦', label: 'Git' },
  { key: 'docker', icon: '🐋', label: 'Docker' },
  { key: 'browser', icon: '🌐', label: 'Browser' },
  { key: 'oracle', icon: '🏛️', label: 'Oracle' },
  { key: 'packages', icon: '📦', label: 'Packages' },
  { key: 'websocket', icon: '📡', label: 'WebSocket' },
];

function capabilityBlock(caps, key) {
  if (caps === null || typeof caps !== 'object') return undefined;
  const block = caps[key];
  return block === null || block === undefined ? undefined : block;
}

// How many of the eight cards have a block whose `enabled` is exactly the boolean true.
export function countEnabled(caps) {
  return CAPABILITY_CARDS.filter((card) => capabilityBlock(caps, card.key)?.enabled === true).length;
}

// One card's state: "available" (enabled === true), "disabled" (a block otherwise) or
// "unavailable" (no block), with its version when the block carries one.
export function cardState(caps, key) {
  const block = capabilityBlock(caps, key);
  if (block === undefined) return { state: 'unavailable', version: null };
  const v = block.version;
  const version = v === null || v === undefined || v === '' ? null : String(v);
  return { state: block.enabled === true ? 'available' : 'disabled', version };
}

// ---------------------------------------------------------------------------------------------
// Files and terminal

// The listing as shown: folders first, then files, each group in the answer's order.
export function foldersFirst(files) {
  return [...files.filter((f) => f.is_directory), ...files.filter((f) => !f.is_directory)];
}

// The number of lines of `text` cut at each "\n" (an empty text has one, a final "\n" adds one).
export function lineCount(text) {
  return text.split('\n').length;
}

// `text` with its line breaks as a text area gives them back: each CR LF, and each lone CR, as LF.
export function editorLines(text) {
  return text.replace(/\r\n?/g, '\n');
}

// True when `text` has line breaks and every one of them is CR LF: no lone LF, no lone CR.
export function crlfOnly(text) {
  return text.includes('\r\n') && !/\r(?!\n)|(?<!\r)\n/.test(text);
}

// The editor's `text` as written to its file: every line break CR LF when `crlf`, else unchanged.
export function fileText(text, crlf) {
  return crlf ? text.replace(/\r?\n/g, '\r\n') : text;
}

// The part of `path` after its last "/", or the whole path.
export function fileName(path) {
  const cut = path.lastIndexOf('/');
  return cut < 0 ? path : path.slice(cut + 1);
}

// The terminal's scrollback: the output keeps at most its last TERMINAL_MAX_LINES lines and at most
// its last TERMINAL_MAX_CHARS characters (string length), whichever is less.
export const TERMINAL_MAX_LINES = 10_000;
export const TERMINAL_MAX_CHARS = 1_000_000;

// `text` with older text dropped from the top until it holds at most TERMINAL_MAX_LINES lines (each
// "\n" ends one; a last piece without one is a line too) and at most TERMINAL_MAX_CHARS characters.
// A line longer than the character bound keeps its end; a cut never leaves half of a surrogate pair
// at the top. Text within both bounds comes back unchanged.
export function boundScrollback(text) {
  let kept = text;
  if (kept.length > TERMINAL_MAX_CHARS) {
    kept = kept.slice(-TERMINAL_MAX_CHARS);
    const first = kept.charCodeAt(0);
    if (first >= 0xdc00 && first <= 0xdfff) kept = kept.slice(1);
  }
  // The line ends searched for run back from before the last character: a final "\n" ends the
  // last line rather than starting another.
  let from = kept.length - 2;
  for (let found = 0; from >= 0; found++) {
    const end = kept.lastIndexOf('\n', from);
    if (end < 0) break;
    if (found === TERMINAL_MAX_LINES - 1) return kept.slice(end + 1);
    from = end - 1;
  }
  return kept;
}

// The terminal output with `chunk` appended, unless it is empty or the output already ends with it;
// then bounded as boundScrollback says.
export function appendChunk(output, chunk) {
  if (typeof chunk !== 'string' || chunk === '' || output.endsWith(chunk)) return output;
  return boundScrollback(output + chunk);
}

// The terminal output with the echoed `command` and a line break appended, bounded like any output.
export function appendCommand(output, command) {
  return boundScrollback(`${output}${command}\n`);
}

// ---------------------------------------------------------------------------------------------
// Settings

// The integer read from the start of `text`, 0 when none can be read.
export function intOrZero(text) {
  const n = parseInt(text, 10);
  return Number.isNaN(n) ? 0 : n;
}

// The decimal number read from the start of `text`, 0 when none can be read.
export function floatOrZero(text) {
  const n = parseFloat(text);
  return Number.isNaN(n) ? 0 : n;
}

// True when `name` is not empty and some provider of `config` bears it: the editor then updates.
export function isExistingProvider(config, name) {
  return name !== '' && config.providers.some((p) => p.name === name);
}

// Appends `entry`. Returns { ok, config, status }; a blank or already used name is refused and the
// configuration is returned unchanged.
export function addProvider(config, entry) {
  if (entry.name.trim() === '') return { ok: false, config, status: 'Provider name is required' };
  if (config.providers.some((p) => p.name === entry.name)) {
    return { ok: false, config, status: `Provider "${entry.name}" already exists` };
  }
  return {
    ok: true,
    config: { ...config, providers: [...config.providers, entry] },
    status: `Provider "${entry.name}" added (save to persist)`,
  };
}

// Replaces the provider named `originalName` by `entry`; `active` and the fallback chain follow a
// rename. A blank name, or a new name that another provider already bears, is refused as by
// addProvider and the configuration is returned unchanged.
export function updateProvider(config, originalName, entry) {
  const name = entry.name;
  if (name.trim() === '') return { ok: false, config, status: 'Provider name is required' };
  if (name !== originalName && config.providers.some((p) => p.name === name)) {
    return { ok: false, config, status: `Provider "${name}" already exists` };
  }
  const at = config.providers.findIndex((p) => p.name === originalName);
  const providers = config.providers.map((p, i) => (i === at ? entry : p));
  return {
    ok: true,
    config: {
      ...config,
      providers,
      active: config.active === originalName ? name : config.active,
      fallback_chain: config.fallback_chain.map((f) => (f === originalName ? name : f)),
    },
    status: `Provider "${name}" updated (save to persist)`,
  };
}

// Removes the provider named `name`, clears `active` when it named it and drops it from the chain.
export function removeProvider(config, name) {
  return {
    ok: true,
    config: {
      ...config,
      providers: config.providers.filter((p) => p.name !== name),
      active: config.active === name ? '' : config.active,
      fallback_chain: config.fallback_chain.filter((f) => f !== name),
    },
    status: `Provider "${name}" removed (save to persist)`,
  };
}

// Takes `name` out of the fallback chain, or appends it when absent.
export function toggleFallback(config, name) {
  const chain = config.fallback_chain;
  return {
    ...config,
    fallback_chain: chain.includes(name) ? chain.filter((f) => f !== name) : [...chain, name],
  };
}
