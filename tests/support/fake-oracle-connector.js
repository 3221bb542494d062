'use strict';
// A stand-in for the Oracle connector sidecar, for the tests of its callers. Tests copy it to
// <folder>/oracle-sidecar/oracle-connector.js and hand the runner that folder.
//
// Every run appends one line to runs.jsonl beside itself: {"pid":N,"stdin":"<the request as
// received>","eof":true}, so tests compare the exact bytes sent and count the runs.
//
// By default it echoes the request: a query answers {"success":true,"rows":[{"RAW":<request>}],
// "columns":["RAW"],"rowCount":1}, a test answers {"connected":true,"version":<request>}.
//
// It is steered by the request's connection value (a query) when that is an object with a "fake"
// member, or by its host (a test) when that is JSON text of an object:
//   stdoutHex, stderrHex   bytes to write, in hex (instead of the echo)
//   reply                  a JSON value to write as the reply
//   stdoutFill, stderrFill that many bytes of "x" to write
//   rowsFill               {"count":N,"row":R}: a successful query reply of N copies of the row R
//                          (an object), written compactly, with R's keys as the columns
//   exit                   the exit code (default 0)
//   kill                   true: end by SIGKILL after writing
//   exitUnread             true: write its pid to unread.pid beside itself and exit at once,
//                          without reading the rest of its input
//   rendezvous             {"mine":path,"other":path}: create mine, then answer only once other
//                          exists (two runs that must overlap)
//   dictionary             path of a JSON file mapping SQL texts to steering objects as above; a
//                          query whose SQL is not in it exits 3 with "unexpected SQL" on stderr

const fs = require('fs');
const path = require('path');

const here = __dirname;

function steeringOf(request) {
  if (!request || typeof request !== 'object') return {};
  if (request.action === 'test') {
    try {
      const s = JSON.parse(request.host);
      return s && typeof s === 'object' ? s : {};
    } catch {
      return {};
    }
  }
  const c = request.connection;
  return c && typeof c === 'object' && c.fake && typeof c.fake === 'object' ? c.fake : {};
}

function write(fd, bytes) {
  let done = 0;
  while (done < bytes.length) {
    try {
      done += fs.writeSync(fd, bytes, done);
    } catch (e) {
      if (e.code !== 'EAGAIN') throw e;
    }
  }
}

// {"success":true,"rows":[row,...],"columns":[...],"rowCount":count}, built without one long string.
function rowsReply(count, row) {
  const one = Buffer.from(JSON.stringify(row) + ',');
  const rows = Buffer.alloc(one.length * count, one).subarray(0, Math.max(0, one.length * count - 1));
  const columns = JSON.stringify(Object.keys(row));
  return Buffer.concat([Buffer.from('{"success":true,"rows":['), rows, Buffer.from(`],"columns":${columns},"rowCount":${count}}`)]);
}

function answer(request, raw, steering) {
  if (steering.dictionary) {
    const table = JSON.parse(fs.readFileSync(steering.dictionary, 'utf8'));
    const entry = table[request.sql];
    if (!entry) return answer(request, raw, { stderrHex: Buffer.from('unexpected SQL').toString('hex'), exit: 3 });
    return answer(request, raw, entry);
  }
  let out;
  if (steering.stdoutHex !== undefined) out = Buffer.from(steering.stdoutHex, 'hex');
  else if (steering.reply !== undefined) out = Buffer.from(JSON.stringify(steering.reply));
  else if (steering.stdoutFill !== undefined) out = Buffer.alloc(steering.stdoutFill, 'x');
  else if (steering.rowsFill !== undefined) out = rowsReply(steering.rowsFill.count, steering.rowsFill.row);
  else if (request && request.action === 'test') out = Buffer.from(JSON.stringify({ connected: true, version: raw }));
  else out = Buffer.from(JSON.stringify({ success: true, rows: [{ RAW: raw }], columns: ['RAW'], rowCount: 1 }));
  const finish = () => {
    write(1, out);
    if (steering.stderrHex !== undefined) write(2, Buffer.from(steering.stderrHex, 'hex'));
    if (steering.stderrFill !== undefined) write(2, Buffer.alloc(steering.stderrFill, 'x'));
    if (steering.kill) process.kill(process.pid, 'SIGKILL');
    process.exit(steering.exit || 0);
  };
  if (steering.rendezvous) {
    fs.writeFileSync(steering.rendezvous.mine, '');
    const until = Date.now() + 60000;
    const look = () => {
      if (fs.existsSync(steering.rendezvous.other)) finish();
      else if (Date.now() > until) process.exit(9);
      else setTimeout(look, 5);
    };
    look();
  } else {
    finish();
  }
}

const chunks = [];
let first = true;
process.stdin.on('data', (chunk) => {
  if (first && chunk.includes('"exitUnread":true')) {
    fs.writeFileSync(path.join(here, 'unread.pid'), String(process.pid));
    process.exit(0);
  }
  first = false;
  chunks.push(chunk);
});
process.stdin.on('end', () => {
  const raw = Buffer.concat(chunks).toString('utf8');
  fs.appendFileSync(path.join(here, 'runs.jsonl'), JSON.stringify({ pid: process.pid, stdin: raw, eof: true }) + '\n');
  let request = null;
  try {
    request = JSON.parse(raw);
  } catch {
    // Echoed as it came.
  }
  answer(request, raw, steeringOf(request));
});
