// The comparison server for bench_daemon_echo: the same echo as vyr_daemon ("echo: " + text, no
// answer to binary), written on Node's `ws` as one would for production. Listens on 127.0.0.1 with
// a system-chosen port and prints "port=N" once listening; ends on SIGTERM or SIGINT.
import { WebSocketServer } from 'ws';

const prefix = Buffer.from('echo: ');
const server = new WebSocketServer({ host: '127.0.0.1', port: 0, perMessageDeflate: false, maxPayload: 64 * 1024 * 1024 });
server.on('listening', () => process.stdout.write(`port=${server.address().port}\n`));
server.on('connection', (ws) => {
  ws.on('message', (data, isBinary) => {
    if (!isBinary) ws.send(Buffer.concat([prefix, data]), { binary: false });
  });
});
for (const signal of ['SIGTERM', 'SIGINT']) process.on(signal, () => process.exit(0));
