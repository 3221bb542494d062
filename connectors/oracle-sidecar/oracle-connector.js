'use strict';
// The Oracle connector sidecar. The desktop program starts it once per operation with Node, writes
// one JSON request to its standard input and closes it, and reads exactly one JSON document from
// its standard output. The sidecar always writes that one document and nothing else there, and
// exits 0 once it is written: every failure is told inside the document. Standard error stays
// empty unless Node itself fails.
//
// Requests:
//   {"action":"query","connection":C,"readOnly":true|false,"sql":"..."}
//     replies {"success":true,"rows":[{COLUMN:value,...}],"columns":["COLUMN",...],"rowCount":N}
//     or {"success":false,"rows":[],"columns":[],"rowCount":0,"error":"ORA-..."}.
//     A read-only query runs inside a read-only transaction that is rolled back afterwards; a write
//     (readOnly false) is committed.
//   {"action":"test","host":H,"password":P,"port":N,"service":S,"user":U}
//     replies {"connected":true,"version":"19.3.0.0.0"} or {"connected":false}.
//
// The connection value C is an object with "user" and "password", and either "connectString"
// (any Oracle connect string) or "host", "port" (default 1521) and "service", which become the
// Easy Connect string host:port/service (an IPv6 host in brackets). The answer of erp_connect
// with a "password" added is such a value.
//
// The driver is oracledb in thin mode: no Oracle client libraries are needed. Nothing of a
// request (a password, SQL, row data) is ever written to standard error, and error texts from
// here are fixed: they never quote the request.

// Time-outs of one operation: connecting, in seconds, and each round trip, in milliseconds.
const CONNECT_TIMEOUT_SECONDS = 20;
const CALL_TIMEOUT_MS = 120000;
// After the reply is written the process ends by itself once the connection is closed; this is a
// safety net for a handle the driver keeps open.
const EXIT_GRACE_MS = 3000;
const DEFAULT_PORT = 1521;

const TEXT_BAD_REQUEST = 'Invalid request: expected one JSON object';
const TEXT_UNKNOWN_ACTION = 'Invalid request: unknown action';
const TEXT_BAD_SQL = 'Invalid request: "sql" must be a string';
const TEXT_NO_CONNECTION =
  'No connection given: pass an object with user, password and connectString, or host, port and service';
const TEXT_BAD_PORT = 'Invalid connection: port must be a whole number from 1 to 65535';
const TEXT_NO_DRIVER = 'The oracledb driver could not be loaded';
const TEXT_INTERNAL = 'Internal error in the Oracle sidecar';

class RequestError extends Error {}

function queryFailure(error) {
  return { success: false, rows: [], columns: [], rowCount: 0, error };
}

function isObject(value) {
  return typeof value === 'object' && value !== null && !Array.isArray(value);
}

function isText(value) {
  return typeof value === 'string' && value.length > 0;
}

// The Easy Connect string for host, port and service.
function easyConnect(host, port, service) {
  const h = host.includes(':') && !host.startsWith('[') ? `[${host}]` : host;
  return `${h}:${port}/${service}`;
}

// The driver's connection settings from a connection value; throws RequestError naming what is
// missing (keys only, never values).
function connectionSettings(connection) {
  if (!isObject(connection)) throw new RequestError(TEXT_NO_CONNECTION);
  const missing = [];
  if (typeof connection.user !== 'string') missing.push('user');
  if (typeof connection.password !== 'string') missing.push('password');
  let connectString;
  if (isText(connection.connectString)) {
    connectString = connection.connectString;
  } else {
    if (!isText(connection.host)) missing.push('host');
    if (!isText(connection.service)) missing.push('service');
    if (missing.length === 0) {
      const port = connection.port === undefined || connection.port === null ? DEFAULT_PORT : connection.port;
      if (!Number.isInteger(port) || port < 1 || port > 65535) throw new RequestError(TEXT_BAD_PORT);
      connectString = easyConnect(connection.host, port, connection.service);
    }
  }
  if (missing.length > 0) {
    throw new RequestError(`Invalid connection: missing ${missing.join(', ')} (or connectString in place of host and service)`);
  }
  return {
    user: connection.user,
    password: connection.password,
    connectString,
    connectTimeout: CONNECT_TIMEOUT_SECONDS,
  };
}

// The driver's error text, without anything of our own request in it.
function driverErrorText(error) {
  const text = error && typeof error.message === 'string' ? error.message : '';
  return text.length > 0 ? text : TEXT_INTERNAL;
}

async function openConnection(driver, settings) {
  const conn = await driver.getConnection(settings);
  conn.callTimeout = CALL_TIMEOUT_MS;
  return conn;
}

async function closeQuietly(conn) {
  try {
    await conn.close();
  } catch {
    // An unclosable connection is dropped with the process.
  }
}

// Large text columns come back as strings, as the other text columns do.
function fetchTypeHandler(driver) {
  return (metaData) => {
    if (metaData.dbType === driver.DB_TYPE_CLOB || metaData.dbType === driver.DB_TYPE_NCLOB) {
      return { type: driver.STRING };
    }
    return undefined;
  };
}

async function runQuery(request, driver) {
  if (typeof request.sql !== 'string') throw new RequestError(TEXT_BAD_SQL);
  const settings = connectionSettings(request.connection);
  const readOnly = request.readOnly !== false;
  const options = { outFormat: driver.OUT_FORMAT_OBJECT, fetchTypeHandler: fetchTypeHandler(driver) };
  const conn = await openConnection(driver, settings);
  let result;
  try {
    if (readOnly) {
      try {
        await conn.execute('SET TRANSACTION READ ONLY');
        result = await conn.execute(request.sql, [], options);
      } finally {
        try {
          await conn.rollback();
        } catch {
          // Closing the connection ends the transaction anyway.
        }
      }
    } else {
      result = await conn.execute(request.sql, [], { ...options, autoCommit: true });
    }
  } finally {
    await closeQuietly(conn);
  }
  const rows = Array.isArray(result.rows) ? result.rows : [];
  const columns = Array.isArray(result.metaData) ? result.metaData.map((m) => m.name) : [];
  const rowCount = Array.isArray(result.rows) ? rows.length : Number.isInteger(result.rowsAffected) ? result.rowsAffected : 0;
  return { success: true, rows, columns, rowCount };
}

async function runTest(request, driver) {
  const settings = connectionSettings({
    user: request.user,
    password: request.password,
    host: request.host,
    port: request.port,
    service: request.service,
  });
  const conn = await openConnection(driver, settings);
  try {
    const version = conn.oracleServerVersionString;
    return typeof version === 'string' ? { connected: true, version } : { connected: true };
  } finally {
    await closeQuietly(conn);
  }
}

// Answers the reply document for one request text. Never throws: every failure is a reply. driver
// is the oracledb module (or a stand-in with getConnection and the constants), or null when it
// could not be loaded.
async function handle(requestText, driver) {
  let request;
  try {
    request = JSON.parse(requestText);
  } catch {
    return queryFailure(TEXT_BAD_REQUEST);
  }
  if (!isObject(request)) return queryFailure(TEXT_BAD_REQUEST);
  const action = request.action;
  if (action !== 'query' && action !== 'test') return queryFailure(TEXT_UNKNOWN_ACTION);
  try {
    if (!driver) throw new RequestError(TEXT_NO_DRIVER);
    return action === 'query' ? await runQuery(request, driver) : await runTest(request, driver);
  } catch (error) {
    if (action === 'test') return { connected: false };
    return queryFailure(error instanceof RequestError ? error.message : driverErrorText(error));
  }
}

function readAll(stream) {
  return new Promise((resolve, reject) => {
    const chunks = [];
    stream.on('data', (chunk) => chunks.push(chunk));
    stream.on('end', () => resolve(Buffer.concat(chunks).toString('utf8')));
    stream.on('error', reject);
  });
}

function loadDriver() {
  try {
    return require('oracledb');
  } catch {
    return null;
  }
}

async function main() {
  let reply;
  try {
    reply = await handle(await readAll(process.stdin), loadDriver());
  } catch {
    reply = queryFailure(TEXT_INTERNAL);
  }
  process.exitCode = 0;
  process.stdout.on('error', () => process.exit());
  process.stdout.write(JSON.stringify(reply), () => {
    setTimeout(() => process.exit(), EXIT_GRACE_MS).unref();
  });
}

module.exports = { handle, easyConnect, CONNECT_TIMEOUT_SECONDS, CALL_TIMEOUT_MS };

if (require.main === module) main();
