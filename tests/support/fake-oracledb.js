'use strict';
// A stand-in for the oracledb driver, for running the Oracle connector sidecar as a process. Tests
// copy it to <folder>/node_modules/oracledb/index.js beside a copy of the sidecar script, so that
// the script's require('oracledb') finds it.
//
// It has the driver's names for what the sidecar uses (getConnection, the DB_TYPE_* types and the
// BUFFER and STRING aliases, OUT_FORMAT_OBJECT, result sets with getRows and close) and fetches the
// way the driver does: each column's metadata ({name, dbType, dbTypeName}) goes to the execute
// option fetchTypeHandler, whose answer may change the fetch type (checked against the conversions
// the driver allows) and add a converter, which is then called for every value of the column, null
// included, as its rows are fetched. Unconverted, a BLOB, CLOB or BFILE value is a Lob and an
// object type value a DbObject, both holding their connection (as the driver's do), so
// JSON.stringify fails on them.
//
// A column of type DB_TYPE_CURSOR holds nested cursors (the values of a CURSOR expression). Its
// metadata carries the nested columns' as `metaData`; with the execute option resultSet, each value
// is a result set of its own over those columns (whose values may again be nested cursors), fetched
// as the outer one is and closed by its reader; fetched whole, it is the list of all its rows.
//
// It is steered by the connect string, or by the service part of an Easy Connect string
// (host:port/service), when that is JSON text of:
//   columns   [{"name":N,"type":"DB_TYPE_BLOB","typeName":T}]: typeName defaults to the type's
//             column type name (BLOB)
//   rows      [[value, ...]]: binary values (BLOB, RAW, LONG RAW) as hex text, {"bigint":"5"} for a
//             BigInt
//   repeat    how many times the rows are given (default 1)
//             A DB_TYPE_CURSOR column has "columns" of its own, and its values in rows are null or
//             {"rows": [[value, ...]], "repeat": N} over those columns.
//   crash     true: the connection attempt throws from a later turn of the event loop and never ends

class DbType {
  constructor(num, name, columnTypeName) {
    this.num = num;
    this.name = name;
    this.columnTypeName = columnTypeName;
  }
}

const types = {};
for (const [num, name, columnTypeName] of [
  [2001, 'DB_TYPE_VARCHAR', 'VARCHAR2'],
  [2010, 'DB_TYPE_NUMBER', 'NUMBER'],
  [2006, 'DB_TYPE_RAW', 'RAW'],
  [2025, 'DB_TYPE_LONG_RAW', 'LONG RAW'],
  [2024, 'DB_TYPE_LONG', 'LONG'],
  [2017, 'DB_TYPE_CLOB', 'CLOB'],
  [2018, 'DB_TYPE_NCLOB', 'NCLOB'],
  [2019, 'DB_TYPE_BLOB', 'BLOB'],
  [2020, 'DB_TYPE_BFILE', 'BFILE'],
  [2023, 'DB_TYPE_OBJECT', 'OBJECT'],
  [2021, 'DB_TYPE_CURSOR', 'CURSOR'],
]) {
  types[name] = new DbType(num, name, columnTypeName);
}

// The fetch types the driver accepts in place of a column's own, and what it then fetches.
const conversions = new Map([
  [types.DB_TYPE_BLOB, new Map([[types.DB_TYPE_RAW, types.DB_TYPE_LONG_RAW], [types.DB_TYPE_LONG_RAW, types.DB_TYPE_LONG_RAW]])],
  [types.DB_TYPE_CLOB, new Map([[types.DB_TYPE_VARCHAR, types.DB_TYPE_LONG], [types.DB_TYPE_LONG, types.DB_TYPE_LONG]])],
  [types.DB_TYPE_NCLOB, new Map([[types.DB_TYPE_VARCHAR, types.DB_TYPE_LONG], [types.DB_TYPE_LONG, types.DB_TYPE_LONG]])],
]);

class Lob {
  constructor(connection, bytes) {
    this._connection = connection;
    this._bytes = bytes;
  }
}

class DbObject {
  constructor(connection) {
    this._connection = connection;
  }
}

// The fetch type and converter of one column, as the driver settles them.
function settle(metaData, handler) {
  const answer = handler ? handler(metaData) : undefined;
  let fetchType = metaData.dbType;
  if (answer !== undefined) {
    if (typeof answer !== 'object') throw new Error('NJS-106: fetchTypeHandler return value must be an object');
    if (answer.type !== undefined && !(answer.type instanceof DbType)) {
      throw new Error('NJS-107: fetchTypeHandler return value attribute "type" must be a valid database type');
    }
    if (answer.converter !== undefined && typeof answer.converter !== 'function') {
      throw new Error('NJS-108: fetchTypeHandler return value attribute "converter" must be a function');
    }
    if (answer.type !== undefined && answer.type !== metaData.dbType) {
      fetchType = conversions.get(metaData.dbType)?.get(answer.type);
      if (!fetchType) throw new Error(`NJS-119: conversion from type ${metaData.dbType.name} to type ${answer.type.name} is not supported`);
    }
  }
  return { fetchType, converter: answer?.converter };
}

// One fetched value before conversion; `at` is how the column's values are fetched (settled below),
// `whole` true when the result is fetched whole.
function fetched(value, column, at, connection, whole) {
  if (value === null) return null;
  if (value && typeof value === 'object' && 'bigint' in value) return BigInt(value.bigint);
  switch (column.dbType) {
    case types.DB_TYPE_BLOB:
      return at.fetchType === types.DB_TYPE_LONG_RAW ? Buffer.from(value, 'hex') : new Lob(connection, value);
    case types.DB_TYPE_CLOB:
    case types.DB_TYPE_NCLOB:
      return at.fetchType === types.DB_TYPE_LONG ? value : new Lob(connection, value);
    case types.DB_TYPE_RAW:
    case types.DB_TYPE_LONG_RAW:
      return Buffer.from(value, 'hex');
    case types.DB_TYPE_BFILE:
      return new Lob(connection, value);
    case types.DB_TYPE_OBJECT:
      return new DbObject(connection);
    case types.DB_TYPE_CURSOR: {
      const nested = new ResultSet(connection, value, column.metaData, at.nested, whole);
      return whole ? nested.all() : nested;
    }
    default:
      return value;
  }
}

// The metadata of steered columns; a cursor column's holds its nested columns' as metaData.
function columnsOf(steered) {
  return (steered || []).map((c) => {
    const m = { name: c.name, dbType: types[c.type], dbTypeName: c.typeName || types[c.type].columnTypeName };
    if (m.dbType === types.DB_TYPE_CURSOR) m.metaData = columnsOf(c.columns);
    return m;
  });
}

// How the values of these columns are fetched, column by column: the fetch type and converter, and
// for a cursor column its nested columns' as nested.
function settleAll(metaData, handler) {
  return metaData.map((m) => ({ ...settle(m, handler), nested: m.metaData && settleAll(m.metaData, handler) }));
}

// A result set over steered rows ({rows, repeat}), each batch made when it is asked for, as the
// driver's result sets fetch: getRows(n) answers the next n rows at most (all the rest for 0), an
// empty list once they are all given; close() ends it, and any later call fails.
class ResultSet {
  constructor(connection, steering, metaData, settled, whole = false) {
    this._connection = connection;
    this._given = steering.rows || [];
    this._total = this._given.length * (steering.repeat || 1);
    this._next = 0;
    this._settled = settled;
    this._metaData = metaData;
    this._whole = whole;
    this._open = true;
  }

  get metaData() {
    return this._open ? this._metaData : undefined;
  }

  _take(numRows) {
    const rows = [];
    while (this._next < this._total && (numRows === 0 || rows.length < numRows)) {
      const given = this._given[this._next % this._given.length];
      const row = {};
      this._metaData.forEach((m, i) => {
        const at = this._settled[i];
        let value = fetched(given[i], m, at, this._connection, this._whole);
        if (at.converter) value = at.converter(value);
        row[m.name] = value;
      });
      rows.push(row);
      this._next += 1;
    }
    return rows;
  }

  // All the rows, the result set then closed: a result fetched whole.
  all() {
    const rows = this._take(0);
    this._open = false;
    return rows;
  }

  async getRows(numRows = 0) {
    if (!this._open) throw new Error('NJS-018: invalid ResultSet');
    if (!Number.isInteger(numRows) || numRows < 0) throw new Error('NJS-005: invalid value for parameter 1');
    return this._take(numRows);
  }

  async close() {
    if (!this._open) throw new Error('NJS-018: invalid ResultSet');
    this._open = false;
  }
}

// A query answers {metaData, resultSet} with the execute option resultSet true, else all its rows
// at once, nested cursors as lists of their rows: {metaData, rows}.
async function execute(connection, steering, sql, options) {
  if (sql === 'SET TRANSACTION READ ONLY') return {};
  const metaData = columnsOf(steering.columns);
  const settled = settleAll(metaData, options.fetchTypeHandler);
  const resultSet = new ResultSet(connection, steering, metaData, settled, !options.resultSet);
  if (options.resultSet) return { metaData, resultSet };
  return { metaData, rows: resultSet.all() };
}

async function getConnection(settings) {
  const text = settings.connectString;
  const steering = JSON.parse(text.startsWith('{') ? text : text.slice(text.indexOf('/') + 1));
  if (steering.crash) {
    setImmediate(() => {
      throw new Error(`driver failure in ${__filename}`);
    });
    return new Promise(() => {});
  }
  const connection = {
    oracleServerVersionString: '19.3.0.0.0',
    callTimeout: 0,
    execute: (sql, binds, options) => execute(connection, steering, sql, options || {}),
    rollback: async () => {},
    close: async () => {},
  };
  return connection;
}

module.exports = {
  getConnection,
  ...types,
  BUFFER: types.DB_TYPE_RAW,
  STRING: types.DB_TYPE_VARCHAR,
  OUT_FORMAT_OBJECT: 4002,
};
