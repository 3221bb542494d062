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

const script = path.join(__dirname, '..', '..', 'connectors', 'oracle-sidecar', 'oracle-connector.js');
const { handle, replyPieces, CONNECT_TIMEOUT_SECONDS, CALL_TIMEOUT_MS } = require(script);
const fakeDriver = path.join(__dirname, '..', 'support', 'fake-oracledb.js');

// A driver whose connection records its calls in order ("connect", "callTimeout N", "execute SQL",
// "rollback", "close"), with the settings and execute options aside; `fail` names the steps that
// throw ("connect", "set" for SET TRANSACTION, "execute", "rollback", "close").
function standIn({ fail = [], result = { rows: [{ A: 1 }], metaData: [{ name: 'A' }] }, version = '19.3.0.0.0' } = {}) {
  const calls = [];
  const settings = [];
  const options = [];
  const step = async (name, value) => {
    if (fail.includes(name)) throw new Error(`ORA-1 ${name} failed`);
    return value;
  };
  const connection = {
    oracleServerVersionString: version,
    set callTimeout(ms) {
      calls.push(`callTimeout ${ms}`);
    },
    execute: (sql, binds, opts) => {
      calls.push(`execute ${sql}`);
      options.push(opts);
      return step(sql === 'SET TRANSACTION READ ONLY' ? 'set' : 'execute', result);
    },
    rollback: () => calls.push('rollback') && step('rollback'),
    close: () => calls.push('close') && step('close'),
  };
  return {
    calls,
    settings,
    options,
    OUT_FORMAT_OBJECT: 4002,
    DB_TYPE_CLOB: 2017,
    DB_TYPE_NCLOB: 2019,
    DB_TYPE_VARCHAR: 2001,
    STRING: 2001,
    getConnection: async (given) => {
      calls.push('connect');
      settings.push(given);
      if (fail.includes('connect')) throw new Error('NJS-503: connection refused');
      return connection;
    },
  };
}

const connection = { user: 'u', password: 'pw', host: 'db', service: 'svc' };
const query = (extra = {}) => JSON.stringify({ action: 'query', connection, readOnly: true, sql: 'SELECT a FROM t', ...extra });

test('a read-only query runs in a read-only transaction that is always rolled back and closed', async () => {
  const cases = [
    { fail: [], reply: { success: true, rows: [{ A: 1 }], columns: ['A'], rowCount: 1 } },
    { fail: ['execute'], error: 'ORA-1 execute failed' },
    { fail: ['set'], error: 'ORA-1 set failed' },
    { fail: ['close'], reply: { success: true, rows: [{ A: 1 }], columns: ['A'], rowCount: 1 } },
    { fail: ['rollback', 'close'], reply: { success: true, rows: [{ A: 1 }], columns: ['A'], rowCount: 1 } },
  ];
  for (const c of cases) {
    const driver = standIn({ fail: c.fail });
    const reply = await handle(query(), driver);
    assert.deepStrictEqual(reply, c.reply ?? { success: false, rows: [], columns: [], rowCount: 0, error: c.error });
    const ran = ['execute SET TRANSACTION READ ONLY', ...(c.fail.includes('set') ? [] : ['execute SELECT a FROM t'])];
    assert.deepStrictEqual(driver.calls, ['connect', `callTimeout ${CALL_TIMEOUT_MS}`, ...ran, 'rollback', 'close']);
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
    await handle(query({ connection: conn }), driver);
    assert.deepStrictEqual(driver.settings, [{ user: 'u', password: 'p', connectString, connectTimeout: CONNECT_TIMEOUT_SECONDS }]);
  }
});

test('a write commits and counts the rows affected; large text columns come as strings', async () => {
  const driver = standIn({ result: { rowsAffected: 3 } });
  const reply = await handle(query({ readOnly: false, sql: 'UPDATE t SET a = 1' }), driver);
  assert.deepStrictEqual(reply, { success: true, rows: [], columns: [], rowCount: 3 });
  assert.deepStrictEqual(driver.calls, ['connect', `callTimeout ${CALL_TIMEOUT_MS}`, 'execute UPDATE t SET a = 1', 'close']);
  assert.strictEqual(driver.options[0].autoCommit, true);
  assert.strictEqual(driver.options[0].outFormat, 4002);
  const handler = driver.options[0].fetchTypeHandler;
  assert.deepStrictEqual(handler({ dbType: 2017 }), { type: 2001 });
  assert.deepStrictEqual(handler({ dbType: 2019 }), { type: 2001 });
  assert.strictEqual(handler({ dbType: 2001 }), undefined);
});

test('the connection test answers connected and the version, or connected false', async () => {
  const request = JSON.stringify({ action: 'test', host: 'db', password: 'pw', port: 1521, service: 'svc', user: 'u' });
  assert.deepStrictEqual(await handle(request, standIn()), { connected: true, version: '19.3.0.0.0' });
  assert.deepStrictEqual(await handle(request, standIn({ fail: ['connect'] })), { connected: false });
  assert.deepStrictEqual(await handle(request, standIn({ fail: ['close'] })), { connected: true, version: '19.3.0.0.0' });
  assert.deepStrictEqual(await handle(request, null), { connected: false });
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
    assert.deepStrictEqual(await handle(request, driver), failure(error), request);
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

// Runs a copy of the script beside the stand-in driver module with request; answers the run.
function runWithFakeDriver(request) {
  const folder = fs.mkdtempSync(path.join(os.tmpdir(), 'oracle-sidecar-'));
  try {
    fs.copyFileSync(script, path.join(folder, 'oracle-connector.js'));
    fs.mkdirSync(path.join(folder, 'node_modules', 'oracledb'), { recursive: true });
    fs.copyFileSync(fakeDriver, path.join(folder, 'node_modules', 'oracledb', 'index.js'));
    const run = spawnSync(process.execPath, [path.join(folder, 'oracle-connector.js')], {
      input: request,
      encoding: 'utf8',
      timeout: 60000,
      maxBuffer: 64 * 1024 * 1024,
    });
    return { ...run, folder };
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
    assert.strictEqual(replyPieces(reply).join(''), text);
    assert.strictEqual(replyPieces(reply, Buffer.byteLength(text)).join(''), text);
    assert.throws(() => replyPieces(reply, Buffer.byteLength(text) - 1), { message: 'The result is larger than 256 MiB: select fewer rows or columns' });
  }
  for (const row of [{ N: 1n }, { C: cycle }]) {
    assert.throws(() => replyPieces({ success: true, rows: [{ A: 1 }, row], columns: [], rowCount: 2 }),
      { message: 'The result holds a value that cannot be written as JSON' });
  }
});
