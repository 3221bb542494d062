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
// Values: large text columns come as strings; binary ones (RAW, LONG RAW, BLOB) are fetched whole
// and sent as upper-case hexadecimal text, as Oracle's own tools show RAW. A column whose values
// have no JSON form here (BFILE, an object type) makes the query fail with an error naming it.
//
// A query's rows are fetched from a result set FETCH_ROWS at a time and each batch is turned into
// JSON text before the next is fetched, and so are the rows of each nested cursor (the value of a
// CURSOR expression, at any depth), written in the place of the row that holds it; the reply is
// held as pieces of UTF-8 text, so that no single JavaScript string, and no list of row objects,
// has to hold it. Every piece is made before the first is written, and a reply that cannot be made
// (a value with no JSON form, more than MAX_REPLY_BYTES) is replaced by the failure document of its
// request: {"success":false,...,"error":...} for a query, {"connected":false} for a test. So is any
// failure nothing else caught.
// A result past the bound is refused as soon as its text passes it, without fetching the rest.
// Standard error stays empty and the exit status 0 in every case.
//
// The driver is oracledb in thin mode: no Oracle client libraries are needed. Nothing of a
// request (a password, SQL, row data) is ever written to standard error, and error texts from
// here are fixed: they never quote the request (a column named in one comes from the database).

// Time-outs of one operation: connecting, in seconds, and each round trip, in milliseconds.
const CONNECT_TIMEOUT_SECONDS = 20;
const CALL_TIMEOUT_MS = 120000;
// After the reply is written the process ends by itself once the connection is closed; this is a
// safety net for a handle the driver keeps open.
const EXIT_GRACE_MS = 3000;
const DEFAULT_PORT = 1521;
// The longest reply: what the desktop reads of one.
const MAX_REPLY_BYTES = 256 * 1024 * 1024;
// The reply is held, and reaches standard output, in pieces of about this many characters.
const WRITE_CHUNK = 1 << 20;
// Rows asked of the result set at a time.
const FETCH_ROWS = 1000;

const TEXT_BAD_REQUEST = 'Invalid request: expected one JSON object';
const TEXT_UNKNOWN_ACTION = 'Invalid request: unknown action';
const TEXT_BAD_SQL = 'Invalid request: "sql" must be a string';
const TEXT_NO_CONNECTION =
  'No connection given: pass an object with user, password and connectString, or host, port and service';
const TEXT_BAD_PORT = 'Invalid connection: port must be a whole number from 1 to 65535';
const TEXT_NO_DRIVER = 'The oracledb driver could not be loaded';
const TEXT_INTERNAL = 'Internal error in the Oracle sidecar';
const TEXT_TOO_LARGE = `The result is larger than ${MAX_REPLY_BYTES / (1024 * 1024)} MiB: select fewer rows or columns`;
const TEXT_NO_JSON_FORM = 'The result holds a value that cannot be written as JSON';

class RequestError extends Error {}
// A reply that cannot be written as it is; the message is the failure document's text.
class ReplyError extends Error {}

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

// A binary value as upper-case hexadecimal text; null stays null.
function hexText(value) {
  if (!Buffer.isBuffer(value)) return value;
  if (value.length * 2 > MAX_REPLY_BYTES) throw new ReplyError(TEXT_TOO_LARGE);
  return value.toString('hex').toUpperCase();
}

// True when dbType is one of the driver's types of these names (a driver without one has none).
function isOneOf(driver, dbType, names) {
  return names.some((name) => driver[name] !== undefined && driver[name] === dbType);
}

// Large text columns come back as strings, as the other text columns do; binary columns as
// hexadecimal text, a BLOB fetched whole as bytes first.
function fetchTypeHandler(driver) {
  return (metaData) => {
    if (isOneOf(driver, metaData.dbType, ['DB_TYPE_CLOB', 'DB_TYPE_NCLOB'])) return { type: driver.STRING };
    if (isOneOf(driver, metaData.dbType, ['DB_TYPE_BLOB'])) return { type: driver.BUFFER, converter: hexText };
    if (isOneOf(driver, metaData.dbType, ['DB_TYPE_RAW', 'DB_TYPE_LONG_RAW'])) return { converter: hexText };
    return undefined;
  };
}

// The error for the first column whose values have no JSON form here, or null.
function unconvertibleColumn(driver, metaData) {
  const column = metaData.find((m) => isOneOf(driver, m.dbType, ['DB_TYPE_BFILE', 'DB_TYPE_OBJECT']));
  if (!column) return null;
  const type = typeof column.dbTypeName === 'string' ? column.dbTypeName : 'unknown';
  return `Column ${column.name} of type ${type} cannot be converted to JSON`;
}

// All the rows of a result set, in batches, which is then closed.
async function* batches(resultSet) {
  try {
    for (let rows = await resultSet.getRows(FETCH_ROWS); rows.length > 0; rows = await resultSet.getRows(FETCH_ROWS)) {
      yield rows;
    }
  } finally {
    await closeQuietly(resultSet);
  }
}

// True when value is a nested cursor's result set.
function isCursor(value) {
  return typeof value === 'object' && value !== null && typeof value.getRows === 'function';
}

// Writes rows, fetched from a result set with these columns, as the next elements of the writer's
// open array: the text JSON.stringify gives each row once each nested cursor in it (the value of a
// CURSOR expression, a result set of its own) is replaced by the list of all its rows, as the
// driver gives a result fetched whole. A nested cursor's rows, at any depth, are fetched
// FETCH_ROWS at a time and written as they come, so the bound counts them as it counts the outer
// rows. Every nested cursor of these rows is closed before this returns or throws, read or not.
async function writeRows(writer, rows, metaData, driver) {
  const names = new Set(metaData.filter((m) => isOneOf(driver, m.dbType, ['DB_TYPE_CURSOR'])).map((m) => m.name));
  if (names.size === 0) {
    for (const row of rows) writer.element(row);
    return;
  }
  const open = new Set();
  for (const row of rows) {
    if (!isObject(row)) continue;
    for (const name of names) if (isCursor(row[name])) open.add(row[name]);
  }
  try {
    for (const row of rows) {
      if (!isObject(row)) {
        writer.element(row);
        continue;
      }
      writer.openObject();
      for (const key of Object.keys(row)) {
        const cursor = row[key];
        if (!names.has(key) || !open.has(cursor)) {
          writer.member(key, cursor);
          continue;
        }
        open.delete(cursor);
        const cursorColumns = Array.isArray(cursor.metaData) ? cursor.metaData : [];
        writer.openArray(key);
        for await (const nested of batches(cursor)) await writeRows(writer, nested, cursorColumns, driver);
        writer.closeArray();
      }
      writer.closeObject();
    }
  } finally {
    for (const cursor of open) await closeQuietly(cursor);
  }
}

// Runs sql on conn and answers the pieces of its reply (see ReplyWriter): the rows of a result set,
// and of its nested cursors, fetched FETCH_ROWS at a time and kept only as JSON text, so that a
// result past the bound is refused (ReplyError) once its text passes the bound, before the rest is
// fetched; a statement without one counts the rows it affected. The result set and every nested
// cursor are closed, and their closing finished, before this returns or throws.
async function executeReply(conn, sql, options, driver) {
  const result = await conn.execute(sql, [], { ...options, resultSet: true });
  const resultSet = result.resultSet;
  const metaData = Array.isArray(result.metaData) ? result.metaData : [];
  const unconvertible = unconvertibleColumn(driver, metaData);
  if (unconvertible) {
    if (resultSet) await closeQuietly(resultSet);
    return replyPieces(queryFailure(unconvertible));
  }
  const writer = new ReplyWriter();
  writer.member('success', true);
  writer.openArray('rows');
  let rowCount = Number.isInteger(result.rowsAffected) ? result.rowsAffected : 0;
  if (resultSet) {
    rowCount = 0;
    for await (const rows of batches(resultSet)) {
      await writeRows(writer, rows, metaData, driver);
      rowCount += rows.length;
    }
  }
  writer.closeArray();
  writer.member('columns', metaData.map((m) => m.name));
  writer.member('rowCount', rowCount);
  return writer.finish();
}

// Answers the pieces of a query request's reply.
async function runQuery(request, driver) {
  if (typeof request.sql !== 'string') throw new RequestError(TEXT_BAD_SQL);
  const settings = connectionSettings(request.connection);
  const readOnly = request.readOnly !== false;
  const options = { outFormat: driver.OUT_FORMAT_OBJECT, fetchTypeHandler: fetchTypeHandler(driver) };
  const conn = await openConnection(driver, settings);
  try {
    if (!readOnly) return await executeReply(conn, request.sql, { ...options, autoCommit: true }, driver);
    try {
      await conn.execute('SET TRANSACTION READ ONLY');
      return await executeReply(conn, request.sql, options, driver);
    } finally {
      try {
        await conn.rollback();
      } catch {
        // Closing the connection ends the transaction anyway.
      }
    }
  } finally {
    await closeQuietly(conn);
  }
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

// Answers the pieces of the reply to one request text (see ReplyWriter). Never throws: every
// failure is a reply. driver is the oracledb module (or a stand-in with getConnection and the
// constants), or null when it could not be loaded.
async function handle(requestText, driver) {
  let request;
  try {
    request = JSON.parse(requestText);
  } catch {
    return replyPieces(queryFailure(TEXT_BAD_REQUEST));
  }
  if (!isObject(request)) return replyPieces(queryFailure(TEXT_BAD_REQUEST));
  const action = request.action;
  if (action !== 'query' && action !== 'test') return replyPieces(queryFailure(TEXT_UNKNOWN_ACTION));
  try {
    if (!driver) throw new RequestError(TEXT_NO_DRIVER);
    return action === 'query' ? await runQuery(request, driver) : replyPieces(await runTest(request, driver));
  } catch (error) {
    if (action === 'test') return replyPieces({ connected: false });
    return replyPieces(queryFailure(error instanceof RequestError || error instanceof ReplyError ? error.message : driverErrorText(error)));
  }
}

// The failure document of a request text: {"connected":false} for a connection test, else a query
// failure with text.
function failureFor(requestText, text) {
  try {
    const request = JSON.parse(requestText);
    if (isObject(request) && request.action === 'test') return { connected: false };
  } catch {
    // Not even a request: a query failure.
  }
  return queryFailure(text);
}

// The JSON text of one value, undefined when it has none (undefined, a function), as
// JSON.stringify gives it.
function valueText(value) {
  try {
    return JSON.stringify(value);
  } catch (error) {
    throw new ReplyError(error instanceof RangeError ? TEXT_TOO_LARGE : TEXT_NO_JSON_FORM);
  }
}

// A reply document's JSON text, the text JSON.stringify would give it, written piece by piece in
// order: members of the document object, and within them objects and arrays opened, filled value by
// value and closed. It is held as pieces of UTF-8 text (Buffers) of about WRITE_CHUNK characters,
// the last one shorter. Each call throws ReplyError when a value cannot be written as JSON, or as
// soon as the text is longer than maxBytes bytes.
class ReplyWriter {
  constructor(maxBytes = MAX_REPLY_BYTES) {
    this.maxBytes = maxBytes;
    this.pieces = [];
    this.bytes = 0;
    // Texts not yet in a piece, and their length in UTF-16 code units: never more than their bytes
    // in UTF-8, so bytes + pendingLength past the bound is a text past it.
    this.pending = ['{'];
    this.pendingLength = 1;
    // The values written so far in each open object or array, the document outermost.
    this.open = [0];
  }

  add(text) {
    this.pending.push(text);
    this.pendingLength += text.length;
    if (this.bytes + this.pendingLength > this.maxBytes) throw new ReplyError(TEXT_TOO_LARGE);
    if (this.pendingLength >= WRITE_CHUNK) this.flush();
  }

  flush() {
    if (this.pending.length === 0) return;
    const piece = Buffer.from(this.pending.join(''));
    this.pending = [];
    this.pendingLength = 0;
    this.bytes += piece.length;
    if (this.bytes > this.maxBytes) throw new ReplyError(TEXT_TOO_LARGE);
    this.pieces.push(piece);
  }

  // What comes before the next value of the innermost open object (key given) or array: a comma
  // after an earlier value, and the key.
  next(key) {
    const last = this.open.length - 1;
    const comma = this.open[last] > 0 ? ',' : '';
    this.open[last] += 1;
    return key === undefined ? comma : `${comma}${JSON.stringify(key)}:`;
  }

  // The next member of the open object; left out when the value has no JSON text, as
  // JSON.stringify leaves it out.
  member(key, value) {
    const text = valueText(value);
    if (text !== undefined) this.add(this.next(key) + text);
  }

  // The next element of the open array; null when the value has no JSON text.
  element(value) {
    const text = valueText(value);
    this.add(this.next() + (text === undefined ? 'null' : text));
  }

  // Opens an array or an object as the next member of the open object (key given) or the next
  // element of the open array; the close call ends it.
  openArray(key) {
    this.add(`${this.next(key)}[`);
    this.open.push(0);
  }

  closeArray() {
    this.open.pop();
    this.add(']');
  }

  openObject(key) {
    this.add(`${this.next(key)}{`);
    this.open.push(0);
  }

  closeObject() {
    this.open.pop();
    this.add('}');
  }

  // Ends the document; answers its pieces.
  finish() {
    this.closeObject();
    this.flush();
    return this.pieces;
  }
}

// The pieces of a reply document given whole (an object; see ReplyWriter), within maxBytes.
function replyPieces(reply, maxBytes = MAX_REPLY_BYTES) {
  const writer = new ReplyWriter(maxBytes);
  for (const [key, value] of Object.entries(reply)) {
    if (Array.isArray(value)) {
      writer.openArray(key);
      value.forEach((element) => writer.element(element));
      writer.closeArray();
    } else {
      writer.member(key, value);
    }
  }
  return writer.finish();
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

let replied = false;

// Writes the pieces (Buffers or strings) to standard output, once per run (later calls do nothing),
// then lets the process end.
function send(pieces) {
  if (replied) return;
  replied = true;
  process.stdout.on('error', () => process.exit());
  pieces.forEach((piece, i) => {
    if (i < pieces.length - 1) {
      process.stdout.write(piece);
    } else {
      process.stdout.write(piece, () => {
        setTimeout(() => process.exit(), EXIT_GRACE_MS).unref();
      });
    }
  });
}

async function main() {
  process.exitCode = 0;
  let requestText = '';
  const fail = () => send([JSON.stringify(failureFor(requestText, TEXT_INTERNAL))]);
  process.on('uncaughtException', fail);
  process.on('unhandledRejection', fail);
  let pieces;
  try {
    requestText = await readAll(process.stdin);
    pieces = await handle(requestText, loadDriver());
  } catch {
    pieces = [JSON.stringify(failureFor(requestText, TEXT_INTERNAL))];
  }
  send(pieces);
}

module.exports = { handle, replyPieces, easyConnect, CONNECT_TIMEOUT_SECONDS, CALL_TIMEOUT_MS };

if (require.main === module) main();
