// The comparison server for bench_ws_broadcast: a broadcast server on Node's `ws` as one would
// write it for production. Listens on 127.0.0.1 with a system-chosen port and prints "port=N".
// Each stdin line "warm" sends "w" to every client; "batch FIRST COUNT SIZE" sends messages
// FIRST..FIRST+COUNT-1 ("m<seq> " padded with "x" to SIZE bytes) to every client in order, one
// shared buffer per message. Ends at the end of stdin or on SIGTERM.
import readline from 'node:readline';
import { WebSocketServer } from 'ws';

const server = new WebSocketServer({ host: '127.0.0.1', port: 0, perMessageDeflate: false });
server.on('listening', () => process.stdout.write(`port=${server.address().port}\n`));

function message(seq, size) {
  const head = `m${seq} `;
  return Buffer.from(head + 'x'.repeat(Math.max(0, size - head.length)));
}

const lines = readline.createInterface({ input: process.stdin });
lines.on('line', (line) => {
  const [what, first, count, size] = line.split(' ');
  if (what === 'warm') {
    for (const ws of server.clients) ws.send('w', { binary: false });
  } else if (what === 'batch') {
    for (let seq = Number(first); seq < Number(first) + Number(count); seq++) {
      const data = message(seq, Number(size));
      for (const ws of server.clients) ws.send(data, { binary: false });
    }
  }
});
lines.on('close', () => process.exit(0));
process.on('SIGTERM', () => process.exit(0));
