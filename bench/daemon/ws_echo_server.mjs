// The comparison server for bench_daemon_echo: the same echo as vyr_daemon ("echo: " + text, no
// answer to binary), written on Node's `ws` as one would for production. Listens on 127.0.0.1 with
// a system-chosen port and prints "port=N" once listening; ends on SIGTERM or SIGINT.
//   node ws_echo_server.mjs            one process, one event loop
//   node ws_echo_server.mjs --cluster  Node's cluster module, one worker per core, sharing the port
import cluster from 'node:cluster';
import os from 'node:os';
import { WebSocketServer } from 'ws';

const prefix = Buffer.from('echo: ');

function serve(onListening) {
  const server = new WebSocketServer({ host: '127.0.0.1', port: 0, perMessageDeflate: false, maxPayload: 64 * 1024 * 1024 });
  server.on('listening', () => onListening(server.address().port));
  server.on('connection', (ws) => {
    ws.on('message', (data, isBinary) => {
      if (!isBinary) ws.send(Buffer.concat([prefix, data]), { binary: false });
    });
  });
}

if (!process.argv.includes('--cluster')) {
  serve((port) => process.stdout.write(`port=${port}\n`));
  for (const signal of ['SIGTERM', 'SIGINT']) process.on(signal, () => process.exit(0));
} else if (cluster.isPrimary) {
  // Every worker that listens on port 0 is given the same port by the primary.
  const workers = os.availableParallelism();
  let listening = 0;
  for (let i = 0; i < workers; ++i) {
    cluster.fork().on('message', (message) => {
      if (message.port && ++listening === workers) process.stdout.write(`port=${message.port}\n`);
    });
  }
  const stop = () => {
    let alive = Object.keys(cluster.workers).length;
    if (alive === 0) process.exit(0);
    for (const worker of Object.values(cluster.workers)) {
      worker.on('exit', () => { if (--alive === 0) process.exit(0); });
      worker.kill('SIGTERM');
    }
  };
  for (const signal of ['SIGTERM', 'SIGINT']) process.on(signal, stop);
} else {
  serve((port) => process.send({ port }));
  for (const signal of ['SIGTERM', 'SIGINT']) process.on(signal, () => process.exit(0));
}
