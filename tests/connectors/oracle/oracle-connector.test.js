'use strict';
// The Oracle connector sidecar's handling of requests, with a stand-in driver that records every
// call; the script run as the desktop runs it, with the real driver and with the stand-in driver
// module (tests/support/fake-oracledb.js) that fetches as the driver does, for what reaches its
// output streams.
const test = require('node:test');
const assert = require('node:assert');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { spawnSync } = require('node:child_process');

const script = path.join(__dirname, '..', '..', '..', 'connectors', 'oracle-sidecar', 'oracle-connector.js');
const { handle, replyPieces, CONNECT_TIMEOUT_SECONDS, CALL_TIMEOUT_MS } = require(script);
const fakeDriver = path.join(__dirname, '..', '..', 'support', 'fake-oracledb.js');

// A driver whose connection records its calls in order ("connect", "callTimeout N", "execute SQL",
// "close result set", "rollback", "close"; a result set's close once it has finished, a turn of the
// event loop after the call, three for a nested cursor's), with the settings and execute options
// aside; `fail` names the steps that throw ("connect", "set" for SET TRANSACTION, "execute",
// "getRows", "close result set", "rollback", "close"). A result with rows (a list, or rowAt(i) for i below count, made
// as they are fetched) comes as a result set when the execute options ask for one; `handed` counts
// the rows it gave, nested ones included. `result` may be a function of cursor(rows, metaData, rowAt,
// count), which makes a nested cursor's value, answering the result.
function standIn({ fail = [], result = { rows: [{ A: 1 }], metaData: [{ name: 'A' }] }, version = '19.3.0.0.0' } = {}) {
  const calls = [];
  const settings = [];
  const options = [];
  const step = async (name, value) => {
    if (fail.includes(name)) throw new Error(`ORA-1 ${name} failed`);
    return value;
  };
  const driver = { calls, settings, options, handed: 0 };
  const cursor = (rows, metaData, rowAt = (i) => rows[i], count = rows.length, turns = 3) => {
    let next = 0;
    return {
      metaData,
      getRows: (n) => {
        const batch = [];
        for (; next < count && batch.length < n; next++, driver.handed++) batch.push(rowAt(next));
        return step('getRows', batch);
      },
      close: async () => {
        for (let i = 0; i < turns; i++) await new Promise((resolve) => setImmediate(resolve));
        calls.push('close result set');
        return step('close result set');
      },
    };
  };
  const resultOf = async (opts) => {
    const made = typeof result === 'function' ? result(cursor) : result;
    if (!made.rows && !made.rowAt) return made;
    const resultSet = cursor(made.rows, made.metaData, made.rowAt, made.count ?? made.rows.length, 1);
    if (opts.resultSet) return { metaData: made.metaData, resultSet };
    return { metaData: made.metaData, rows: await resultSet.getRows(Infinity) };
  };
  const connection = {
    oracleServerVersionString: version,
    set callTimeout(ms) {
      calls.push(`callTimeout ${ms}`);
    },
    execute: (sql, binds, opts) => {
      calls.push(`execute ${sql}`);
      if (sql === 'SET TRANSACTION READ ONLY') return step('set', {});
      options.push(opts);
      return step('execute').then(() => resultOf(opts));
    },
    rollback: () => calls.push('rollback') && step('rollback'),
    close: () => calls.push('close') && step('close'),
  };
  return Object.assign(driver, {
    OUT_FORMAT_OBJECT: 4002,
    DB_TYPE_CLOB: 2017,
    DB_TYPE_NCLOB: 2019,
    DB_TYPE_CURSOR: 2021,
    DB_TYPE_BFILE: 2020,
    DB_TYPE_OBJECT: 2023,
    DB_TYPE_VARCHAR: 2001,
    STRING: 2001,
    getConnection: async (given) => {
      calls.push('connect');
      settings.push(given);
      if (fail.includes('connect')) throw new Error('NJS-503: connection refused');
      return connection;
    },
  });
}

// The reply handle gives for a request, as a value.
async function answer(request, driver) {
  return JSON.parse(Buffer.concat(await handle(request, driver)).toString('utf8'));
}

const connection = { user: 'u', password: 'pw', host: 'db', service: 'svc' };
const query = (extra = {}) => JSON.stringify({ action: 'query', connection, readOnly: true, sql: 'SELECT a FROM t', ...extra });

test('a read-only query runs in a read-only transaction that is always rolled back and closed', async () => {
  const one = { success: true, rows: [{ A: 1 }], columns: ['A'], rowCount: 1 };
  const refused = (name, dbType, dbTypeName) => ({ rows: [{ ID: 1, [name]: {} }], metaData: [{ name: 'ID' }, { name, dbType, dbTypeName }] });
  const cases = [
    { fail: [], reply: one },
    { fail: [], result: refused('SCAN', 2020, 'BFILE'), error: 'Column SCAN of type BFILE cannot be converted to JSON' },
    { fail: [], result: refused('HOME', 2023, 'HR.ADDRESS_T'), error: 'Column HOME of type HR.ADDRESS_T cannot be converted to JSON' },
    { fail: ['execute'], error: 'ORA-1 execute failed' },
    { fail: ['set'], error: 'ORA-1 set failed' },
    { fail: ['getRows'], error: 'ORA-1 getRows failed' },
    { fail: ['close result set'], reply: one },
    { fail: ['close'], reply: one },
    { fail: ['rollback', 'close'], reply: one },
  ];
  for (const c of cases) {
    const driver = standIn({ fail: c.fail, result: c.result });
    const reply = await answer(query(), driver);
    assert.deepStrictEqual(reply, c.reply ?? { success: false, rows: [], columns: [], rowCount: 0, error: c.error });
    const ran = ['execute SET TRANSACTION READ ONLY', ...(c.fail.includes('set') ? [] : ['execute SELECT a FROM t'])];
    const closed = c.fail.includes('set') || c.fail.includes('execute') ? [] : ['close result set'];
    assert.deepStrictEqual(driver.calls, ['connect', `callTimeout ${CALL_TIMEOUT_MS}`, ...ran, ...closed, 'rollback', 'close']);
    if (!c.fail.includes('set')) assert.strictEqual(driver.options[0].resultSet, true);
  }
});

test('a result is refused once its reply passes 256 MiB, its result set closed and its transaction rolled back', async () => {
  const bound = 256 * 1024 * 1024;
  const rowsFor = 4096;
  // rowsFor rows of about 64 KiB whose reply is exactly `bound` bytes, `extra` bytes more in the last
  // row, with `more` rows after it.
  const steering = (extra, more) => {
    const fixed = Buffer.byteLength(JSON.stringify({ success: true, rows: [], columns: ['A'], rowCount: rowsFor }));
    const texts = bound - fixed - rowsFor * '{"A":""}'.length - (rowsFor - 1);
    const each = Math.floor(texts / rowsFor);
    const text = 'x'.repeat(each);
    const last = 'y'.repeat(texts - each * (rowsFor - 1) + extra);
    return { metaData: [{ name: 'A' }], count: rowsFor + more, rowAt: (i) => ({ A: i === rowsFor - 1 ? last : text }) };
  };
  // The same rows in a nested cursor of the first row; the second row's nested cursor is never read.
  const nestedIn = (inner) => (cursor) => ({
    metaData: [{ name: 'ID' }, { name: 'C', dbType: 2021 }],
    rows: [{ ID: 1, C: cursor([], inner.metaData, inner.rowAt, inner.count) }, { ID: 2, C: cursor([{ A: 'x' }], inner.metaData) }],
  });
  const tooLarge = { success: false, rows: [], columns: [], rowCount: 0, error: 'The result is larger than 256 MiB: select fewer rows or columns' };
  const cases = [
    { result: steering(0, 0), bytes: bound },
    { result: steering(1, 0), reply: tooLarge },
    { result: steering(0, 10 * rowsFor), reply: tooLarge },
    { result: nestedIn(steering(0, 10 * rowsFor)), reply: tooLarge, resultSets: 3 },
  ];
  for (const c of cases) {
    const driver = standIn({ result: c.result });
    const pieces = await handle(query(), driver);
    if (c.bytes !== undefined) {
      const reply = Buffer.concat(pieces);
      assert.strictEqual(reply.length, c.bytes);
      assert.ok(reply.subarray(-40).toString().endsWith(`"columns":["A"],"rowCount":${rowsFor}}`));
    } else {
      assert.deepStrictEqual(JSON.parse(Buffer.concat(pieces).toString()), c.reply);
    }
    // The rows past the bound are never fetched: at most one batch more is (and the two rows that
    // hold nested cursors).
    assert.ok(driver.handed <= rowsFor + 1000 + 2, `${driver.handed} rows fetched`);
    const closed = Array(c.resultSets ?? 1).fill('close result set');
    assert.deepStrictEqual(driver.calls.slice(-closed.length - 3), ['execute SELECT a FROM t', ...closed, 'rollback', 'close']);
  }
});

test('nested cursors come with all their rows, as a result fetched whole gives them, each closed before the rollback', async () => {
  const staff = [{ name: 'NAME' }, { name: 'ROLES', dbType: 2021 }];
  // Nested two deep; the second row's nested cursor fails to fetch (`failing`) or is empty.
  const result = (failing) => (cursor) => ({
    metaData: [{ name: 'ID' }, { name: 'STAFF', dbType: 2021 }, { name: '7' }],
    rows: [
      { ID: 1, STAFF: cursor([{ NAME: 'Zoë', ROLES: cursor([{ R: 'GL' }, { R: 'AP' }], [{ name: 'R' }]) }, { NAME: 'Ana', ROLES: null }], staff), 7: 'x' },
      {
        ID: 2,
        STAFF: failing
          ? cursor([], staff, () => { throw new Error('ORA-1 nested fetch failed'); }, 1)
          : cursor([], staff),
        7: null,
      },
      { ID: 3, STAFF: null, 7: 'z' },
      // Never reached when the second row's cursor fails, yet closed.
      { ID: 4, STAFF: cursor([{ NAME: 'Li', ROLES: cursor([], [{ name: 'R' }]) }], staff), 7: '' },
    ],
  });
  const cases = [
    {
      failing: false,
      reply: {
        success: true,
        rows: [
          { 7: 'x', ID: 1, STAFF: [{ NAME: 'Zoë', ROLES: [{ R: 'GL' }, { R: 'AP' }] }, { NAME: 'Ana', ROLES: null }] },
          { 7: null, ID: 2, STAFF: [] },
          { 7: 'z', ID: 3, STAFF: null },
          { 7: '', ID: 4, STAFF: [{ NAME: 'Li', ROLES: [] }] },
        ],
        columns: ['ID', 'STAFF', '7'],
        rowCount: 4,
      },
      // The query's, two of the first row, one of the second and two of the fourth.
      resultSets: 6,
    },
    // The fourth row's own is closed unread (the one nested in it is never fetched).
    { failing: true, reply: { success: false, rows: [], columns: [], rowCount: 0, error: 'ORA-1 nested fetch failed' }, resultSets: 5 },
  ];
  for (const c of cases) {
    const driver = standIn({ result: result(c.failing) });
    // Byte for byte the text of the whole result (the integer-like column first, as JSON.stringify puts it).
    assert.strictEqual(Buffer.concat(await handle(query(), driver)).toString(), JSON.stringify(c.reply));
    const closed = Array(c.resultSets).fill('close result set');
    assert.deepStrictEqual(driver.calls.slice(3), ['execute SELECT a FROM t', ...closed, 'rollback', 'close']);
  }
});

test('connection settings: Easy Connect from host, port and service, or a connect string as given', async () => {
  const cases = [
    [{ user: 'u', password: 'p', host: 'db', service: 'svc' }, 'db:1521/svc'],
    [{ user: 'u', password: 'p', host: 'db', port: 1600, service: 'svc' }, 'db:1600/svc'],
    [{ user: 'u', password: 'p', host: '::1', port: 1521, service: 'svc' }, '[::1]:1521/svc'],
    [{ user: 'u', password: 'p', connectString: 'tns_alias', host: 'ignored' }, 'tns_alias'],
    // An erp_connect answer with the password added.
    [{ erp_type: 'oracle', label: 'l', host: 'h', port: 1521, service: 's', user: 'u', connected: true, version: null, extra: null, password: 'p' }, 'h:1521/s'],
  ];
  for (const [conn, connectString] of cases) {
    const driver = standIn();
    await answer(query({ connection: conn }), driver);
    assert.deepStrictEqual(driver.settings, [{ user: 'u', password: 'p', connectString, connectTimeout: CONNECT_TIMEOUT_SECONDS }]);
  }
});

test('a write commits and counts the rows affected; large text columns come as strings', async () => {
  const driver = standIn({ result: { rowsAffected: 3 } });
  const reply = await answer(query({ readOnly: false, sql: 'UPDATE t SET a = 1' }), driver);
  assert.deepStrictEqual(reply, { success: true, rows: [], columns: [], rowCount: 3 });
  assert.deepStrictEqual(driver.calls, ['connect', `callTimeout ${CALL_TIMEOUT_MS}`, 'execute UPDATE t SET a = 1', 'close']);
  assert.strictEqual(driver.options[0].autoCommit, true);
  assert.strictEqual(driver.options[0].resultSet, true);
  assert.strictEqual(driver.options[0].outFormat, 4002);
  const handler = driver.options[0].fetchTypeHandler;
  assert.deepStrictEqual(handler({ dbType: 2017 }), { type: 2001 });
  assert.deepStrictEqual(handler({ dbType: 2019 }), { type: 2001 });
  assert.strictEqual(handler({ dbType: 2001 }), undefined);
});

test('the connection test answers connected and the version, or connected false', async () => {
  const request = JSON.stringify({ action: 'test', host: 'db', password: 'pw', port: 1521, service: 'svc', user: 'u' });
  assert.deepStrictEqual(await answer(request, standIn()), { connected: true, version: '19.3.0.0.0' });
  assert.deepStrictEqual(await answer(request, standIn({ fail: ['connect'] })), { connected: false });
  assert.deepStrictEqual(await answer(request, standIn({ fail: ['close'] })), { connected: true, version: '19.3.0.0.0' });
  assert.deepStrictEqual(await answer(request, null), { connected: false });
});

test('bad requests get fixed texts that quote nothing of the request', async () => {
  const failure = (error) => ({ success: false, rows: [], columns: [], rowCount: 0, error });
  const cases = [
    ['{"password":SECRETPW}', 'Invalid request: expected one JSON object'],
    ['["SECRETPW"]', 'Invalid request: expected one JSON object'],
    ['{"action":"SECRETPW"}', 'Invalid request: unknown action'],
    [query({ connection: null }), 'No connection given: pass an object with user, password and connectString, or host, port and service'],
    [query({ connection: { password: 'SECRETPW' } }), 'Invalid connection: missing user, host, service (or connectString in place of host and service)'],
    [query({ connection: { ...connection, port: 'SECRETPW' } }), 'Invalid connection: port must be a whole number from 1 to 65535'],
    [query({ sql: 5 }), 'Invalid request: "sql" must be a string'],
    [query(), 'The oracledb driver could not be loaded'],
  ];
  for (const [request, error] of cases) {
    const driver = error.startsWith('The oracledb') ? null : standIn();
    assert.deepStrictEqual(await answer(request, driver), failure(error), request);
  }
});

test('run as the desktop runs it: one document on stdout, exit 0, the password nowhere', () => {
  for (const request of [
    '{"password":SECRETPW}',
    JSON.stringify({ action: 'query', connection: { user: 'u', password: 'SECRETPW', host: '127.0.0.1', port: 1, service: 'svc' }, readOnly: true, sql: 'SELECT 1 FROM dual' }),
    JSON.stringify({ action: 'test', host: '127.0.0.1', password: 'SECRETPW', port: 1, service: 'svc', user: 'u' }),
  ]) {
    const run = spawnSync(process.execPath, [script], { input: request, encoding: 'utf8', timeout: 60000 });
    assert.strictEqual(run.status, 0, run.stderr);
    assert.doesNotThrow(() => JSON.parse(run.stdout), run.stdout);
    assert.ok(!run.stdout.includes('SECRETPW') && !run.stderr.includes('SECRETPW'), run.stdout + run.stderr);
    assert.strictEqual(run.stderr, '');
  }
});

const failure = (error) => ({ success: false, rows: [], columns: [], rowCount: 0, error });

// Runs a copy of the script beside the stand-in driver module with request; answers the run, with
// node's peak resident memory in bytes as `peak` when measured (from outside, by /usr/bin/time).
function runWithFakeDriver(request, { measured = false } = {}) {
  const folder = fs.mkdtempSync(path.join(os.tmpdir(), 'oracle-sidecar-'));
  try {
    fs.copyFileSync(script, path.join(folder, 'oracle-connector.js'));
    fs.mkdirSync(path.join(folder, 'node_modules', 'oracledb'), { recursive: true });
    fs.copyFileSync(fakeDriver, path.join(folder, 'node_modules', 'oracledb', 'index.js'));
    const node = [process.execPath, path.join(folder, 'oracle-connector.js')];
    const peakFile = path.join(folder, 'peak');
    const command = measured ? ['/usr/bin/time', '-f', '%M', '-o', peakFile, ...node] : node;
    const run = spawnSync(command[0], command.slice(1), {
      input: request,
      encoding: 'utf8',
      timeout: 300000,
      maxBuffer: 64 * 1024 * 1024,
    });
    const peak = measured ? Number(fs.readFileSync(peakFile, 'utf8').trim().split('\n').pop()) * 1024 : undefined;
    return { ...run, folder, peak };
  } finally {
    fs.rmSync(folder, { recursive: true, force: true });
  }
}

// A query request whose connection steers the stand-in driver.
function steeredQuery(steering) {
  return JSON.stringify({
    action: 'query',
    connection: { user: 'u', password: 'SECRETPW', connectString: JSON.stringify(steering) },
    readOnly: true,
    sql: 'SELECT * FROM t',
  });
}

// One document on stdout, nothing on stderr, exit 0, and nothing of the password or the script's place.
function replyOf(run) {
  assert.strictEqual(run.status, 0, run.stderr);
  assert.strictEqual(run.stderr, '');
  for (const secret of ['SECRETPW', run.folder, 'oracle-connector.js', 'fake-oracledb', '    at ']) {
    assert.ok(!run.stdout.includes(secret), `${secret} in ${run.stdout.slice(0, 500)}`);
  }
  return JSON.parse(run.stdout);
}

test('binary values come whole as upper-case hex; BFILE and object columns are refused by name', () => {
  const columns = [
    { name: 'ID', type: 'DB_TYPE_NUMBER' },
    { name: 'DOC', type: 'DB_TYPE_BLOB' },
    { name: 'R', type: 'DB_TYPE_RAW' },
    { name: 'LR', type: 'DB_TYPE_LONG_RAW' },
    { name: 'NOTE', type: 'DB_TYPE_CLOB' },
  ];
  const cases = [
    {
      steering: { columns, rows: [[1, '00ff10deadbeef', 'abcdef', '0a', 'text'], [2, null, null, '', null]] },
      reply: {
        success: true,
        rows: [
          { ID: 1, DOC: '00FF10DEADBEEF', R: 'ABCDEF', LR: '0A', NOTE: 'text' },
          { ID: 2, DOC: null, R: null, LR: '', NOTE: null },
        ],
        columns: ['ID', 'DOC', 'R', 'LR', 'NOTE'],
        rowCount: 2,
      },
    },
    {
      steering: { columns: [...columns, { name: 'SCAN', type: 'DB_TYPE_BFILE' }], rows: [[1, 'ab', 'ab', 'ab', 't', 'x']] },
      reply: failure('Column SCAN of type BFILE cannot be converted to JSON'),
    },
    {
      steering: { columns: [{ name: 'HOME', type: 'DB_TYPE_OBJECT', typeName: 'HR.ADDRESS_T' }], rows: [[{}]] },
      reply: failure('Column HOME of type HR.ADDRESS_T cannot be converted to JSON'),
    },
  ];
  for (const c of cases) {
    assert.deepStrictEqual(replyOf(runWithFakeDriver(steeredQuery(c.steering))), c.reply);
  }
});

test('a reply that cannot be made is the failure document of its request, without a trace', () => {
  const connectionTest = (service) => JSON.stringify({ action: 'test', host: 'h', password: 'SECRETPW', port: 1, service, user: 'u' });
  const cases = [
    [steeredQuery({ columns: [{ name: 'N', type: 'DB_TYPE_NUMBER' }], rows: [[1], [{ bigint: '5' }]] }),
      failure('The result holds a value that cannot be written as JSON')],
    // The driver throws where nothing catches it, and never answers.
    [steeredQuery({ crash: true }), failure('Internal error in the Oracle sidecar')],
    [connectionTest('{"crash":true}'), { connected: false }],
    [connectionTest('{}'), { connected: true, version: '19.3.0.0.0' }],
  ];
  for (const [request, reply] of cases) {
    assert.deepStrictEqual(replyOf(runWithFakeDriver(request)), reply, request);
  }
});

test('a large result is written row by row as the one document JSON.stringify would give', () => {
  const steering = {
    columns: [{ name: 'ID', type: 'DB_TYPE_NUMBER' }, { name: 'NAME', type: 'DB_TYPE_VARCHAR' }, { name: 'R', type: 'DB_TYPE_RAW' }],
    rows: [[1, 'Zoë "quoted"\n', 'c0ffee'], [2, null, null]],
    repeat: 100000,
  };
  const rows = [];
  for (let i = 0; i < steering.repeat; i++) rows.push({ ID: 1, NAME: 'Zoë "quoted"\n', R: 'C0FFEE' }, { ID: 2, NAME: null, R: null });
  const run = runWithFakeDriver(steeredQuery(steering));
  replyOf(run);
  assert.strictEqual(run.stdout, JSON.stringify({ success: true, rows, columns: ['ID', 'NAME', 'R'], rowCount: rows.length }));
});

test('nested cursors, small and two deep, are written as the text of the result fetched whole', async () => {
  // The text JSON.stringify gives the stand-in driver's result fetched whole (nested cursors as lists
  // of their rows), as the sidecar wrote it when it read nested cursors whole.
  const whole = async (steering) => {
    const driver = require(fakeDriver);
    const conn = await driver.getConnection({ connectString: JSON.stringify(steering) });
    const result = await conn.execute('SELECT * FROM t', [], { outFormat: driver.OUT_FORMAT_OBJECT });
    return JSON.stringify({ success: true, rows: result.rows, columns: result.metaData.map((m) => m.name), rowCount: result.rows.length });
  };
  const roles = { name: 'ROLES', type: 'DB_TYPE_CURSOR', columns: [{ name: 'R', type: 'DB_TYPE_VARCHAR' }] };
  const staff = (more = []) => ({ name: 'STAFF', type: 'DB_TYPE_CURSOR', columns: [{ name: 'NAME', type: 'DB_TYPE_VARCHAR' }, ...more] });
  const id = { name: 'ID', type: 'DB_TYPE_NUMBER' };
  const steerings = [
    { columns: [id, staff()], rows: [[1, { rows: [['Zoë "q"\n'], [null]] }], [2, { rows: [] }], [3, null]] },
    // Two deep, an integer-like column name (first in a row's text), a result of two batches.
    {
      columns: [id, staff([roles]), { name: '7', type: 'DB_TYPE_VARCHAR' }],
      rows: [[1, { rows: [['Zoë', { rows: [['GL'], ['AP']] }], ['Ana', null], ['Li', { rows: [] }]] }, 'x'], [2, null, null]],
      repeat: 600,
    },
    // Nested cursors of two batches, two deep.
    { columns: [id, staff([roles])], rows: [[1, { rows: [['Zoë', { rows: [['GL'], ['AP']], repeat: 520 }], ['Ana', null]], repeat: 600 }]] },
  ];
  for (const steering of steerings) {
    const run = runWithFakeDriver(steeredQuery(steering));
    replyOf(run);
    const expected = await whole(steering);
    assert.ok(run.stdout === expected, `${run.stdout.length} bytes against ${expected.length}: ${run.stdout.slice(0, 300)}`);
  }
});

test('reply pieces join to JSON.stringify within the bound, or fail with a short text', () => {
  const cycle = {};
  cycle.self = cycle;
  const replies = [
    { success: true, rows: [{ B: 1, A: [1, { x: 'é' }] }, { B: null, A: [] }], columns: ['B', 'A'], rowCount: 2 },
    failure('ORA-00942: table or view does not exist'),
    { connected: true, version: '19.3.0.0.0' },
    { connected: false },
    {},
  ];
  for (const reply of replies) {
    const text = JSON.stringify(reply);
    assert.strictEqual(Buffer.concat(replyPieces(reply)).toString(), text);
    assert.strictEqual(Buffer.concat(replyPieces(reply, Buffer.byteLength(text))).toString(), text);
    assert.throws(() => replyPieces(reply, Buffer.byteLength(text) - 1), { message: 'The result is larger than 256 MiB: select fewer rows or columns' });
  }
  for (const row of [{ N: 1n }, { C: cycle }]) {
    assert.throws(() => replyPieces({ success: true, rows: [{ A: 1 }, row], columns: [], rowCount: 2 }),
      { message: 'The result holds a value that cannot be written as JSON' });
  }
});

test('a result past the bound is refused while its rows arrive, nested or not: twice the rows, the same peak', () => {
  // Rows of a number and a 33-character text, about 52 bytes each: both counts pass 256 MiB, as the
  // rows of the result or of one nested cursor in its only row.
  const columns = [{ name: 'ID', type: 'DB_TYPE_NUMBER' }, { name: 'NAME', type: 'DB_TYPE_VARCHAR' }];
  const rows = [[1234567, 'x'.repeat(33)]];
  const shapes = {
    flat: (repeat) => ({ columns, rows, repeat }),
    nested: (repeat) => ({
      columns: [{ name: 'ID', type: 'DB_TYPE_NUMBER' }, { name: 'C', type: 'DB_TYPE_CURSOR', columns }],
      rows: [[1, { rows, repeat }]],
    }),
  };
  for (const [shape, steering] of Object.entries(shapes)) {
    const peaks = [6000000, 12000000].map((repeat) => {
      const run = runWithFakeDriver(steeredQuery(steering(repeat)), { measured: true });
      assert.deepStrictEqual(replyOf(run), failure('The result is larger than 256 MiB: select fewer rows or columns'), shape);
      assert.ok(Number.isFinite(run.peak) && run.peak > 0, String(run.peak));
      return run.peak;
    });
    assert.ok(peaks[1] <= 1.25 * peaks[0], `${shape}: peaks ${peaks.map((p) => `${Math.round(p / 1048576)} MiB`).join(', ')}`);
  }
});
